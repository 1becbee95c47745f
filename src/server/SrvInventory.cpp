#include "SrvInventory.h"

#include <expat.h>

#include <climits>
#include <cstring>

namespace vyksrv {

namespace {

// The report as a small tree of what the rows need, built while a
// conforming parser checks the whole document in one pass: the process,
// service and connection lists (much of a whole report) are checked but
// never kept.
struct Node {
  std::string name;
  std::string text;  // character data before the first child element
  bool hasChild = false;
  uint32_t firstKid = 0, nextSibling = 0;  // 0: none (node 0 is the document)
  uint32_t lastKid = 0;
};

// As deep as the element tree may go (the limit the documents were read
// with before).
const size_t kMaxDepth = 100;

struct Builder {
  XML_Parser parser = nullptr;
  std::vector<Node> nodes;
  std::vector<uint32_t> open;  // open elements; 0 while inside a skipped list
  size_t skipDepth = 0;        // elements open inside a skipped list
  bool refused = false;

  static bool Skipped(const std::vector<uint32_t>& open, const std::vector<Node>& nodes, const char* name) {
    // msg/content/GROUP/NAME: the lists not kept as rows.
    return open.size() == 3 && nodes[open[1]].name == "content" &&
           (strcmp(name, "process") == 0 || strcmp(name, "service") == 0 || strcmp(name, "activeConnection") == 0);
  }

  static void XMLCALL Start(void* user, const XML_Char* name, const XML_Char** /*attrs*/) {
    Builder& b = *static_cast<Builder*>(user);
    if (b.open.size() + b.skipDepth >= kMaxDepth) {
      b.refused = true;
      XML_StopParser(b.parser, XML_FALSE);
      return;
    }
    if (b.skipDepth > 0 || Skipped(b.open, b.nodes, name)) {
      ++b.skipDepth;
      return;
    }
    const uint32_t parent = b.open.empty() ? 0 : b.open.back();
    const uint32_t id = static_cast<uint32_t>(b.nodes.size());
    b.nodes.emplace_back();
    b.nodes.back().name = name;
    Node& p = b.nodes[parent];
    p.hasChild = true;
    if (p.lastKid == 0) {
      p.firstKid = id;
    } else {
      b.nodes[p.lastKid].nextSibling = id;
    }
    p.lastKid = id;
    b.open.push_back(id);
  }

  static void XMLCALL End(void* user, const XML_Char* /*name*/) {
    Builder& b = *static_cast<Builder*>(user);
    if (b.skipDepth > 0) {
      --b.skipDepth;
      return;
    }
    if (!b.open.empty()) b.open.pop_back();
  }

  static void XMLCALL Chars(void* user, const XML_Char* s, int len) {
    Builder& b = *static_cast<Builder*>(user);
    if (b.skipDepth > 0 || b.open.empty()) return;
    Node& n = b.nodes[b.open.back()];
    if (!n.hasChild) n.text.append(s, static_cast<size_t>(len));
  }

  // No document type: nothing an agent sends has one, and its entities are
  // the classic way to make a parser expand a small document into a huge one.
  static void XMLCALL Doctype(void* user, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    Builder& b = *static_cast<Builder*>(user);
    b.refused = true;
    XML_StopParser(b.parser, XML_FALSE);
  }
};

bool IsBlank(const std::string& s) {
  return s.find_first_not_of(" \t\r\n") == std::string::npos;
}

bool EndsWith(const std::string& s, const char* suffix) {
  size_t m = strlen(suffix);
  return s.size() >= m && s.compare(s.size() - m, m, suffix) == 0;
}

class Tree {
 public:
  explicit Tree(std::vector<Node>&& nodes) : m_n(std::move(nodes)) {
    // Text that is only white space between tags is no value.
    for (Node& n : m_n) {
      if (!n.text.empty() && IsBlank(n.text)) n.text.clear();
    }
  }
  const Node& At(uint32_t i) const { return m_n[i]; }
  uint32_t First(uint32_t parent) const { return m_n[parent].firstKid; }
  uint32_t Next(uint32_t i) const { return m_n[i].nextSibling; }
  uint32_t Child(uint32_t parent, const char* name) const {
    for (uint32_t c = First(parent); c != 0; c = Next(c)) {
      if (m_n[c].name == name) return c;
    }
    return 0;
  }
  // The text of the first child called `name`; empty when there is none.
  std::string Text(uint32_t parent, const char* name) const {
    uint32_t c = Child(parent, name);
    return c == 0 ? std::string() : m_n[c].text;
  }

  // Leaf values under `e`, keyed by the path of element names that are not
  // list wrappers ("...Item"); repeated keys are joined.
  void Flatten(uint32_t e, const std::string& prefix, ItemFields& out) const {
    for (uint32_t c = First(e); c != 0; c = Next(c)) {
      const Node& n = m_n[c];
      if (n.name == "Digest") continue;
      bool wrapper = EndsWith(n.name, "Item");
      std::string key = wrapper ? prefix : (prefix.empty() ? n.name : prefix + "." + n.name);
      if (n.hasChild) {
        Flatten(c, key, out);
        continue;
      }
      bool joined = false;
      for (auto& kv : out) {
        if (kv.first == key) {
          kv.second += ", " + n.text;
          joined = true;
          break;
        }
      }
      if (!joined) out.emplace_back(key, n.text);
    }
  }

  PackageRow Package(uint32_t it) const {
    return PackageRow{Text(it, "name"), Text(it, "version"), Text(it, "installDate"), Text(it, "license")};
  }

 private:
  std::vector<Node> m_n;
};

}  // namespace

bool ParseReportRows(const std::string& xml, ReportRows& out) {
  if (xml.empty() || xml.size() > static_cast<size_t>(INT_MAX)) return false;
  Builder b;
  // The text is UTF-8 here whatever its declaration says (GBK on the wire).
  b.parser = XML_ParserCreate("UTF-8");
  if (b.parser == nullptr) return false;
  b.nodes.reserve(xml.size() / 64);
  b.nodes.emplace_back();  // the document
  XML_SetUserData(b.parser, &b);
  XML_SetElementHandler(b.parser, Builder::Start, Builder::End);
  XML_SetCharacterDataHandler(b.parser, Builder::Chars);
  XML_SetStartDoctypeDeclHandler(b.parser, Builder::Doctype);
  const bool parsed = XML_Parse(b.parser, xml.data(), static_cast<int>(xml.size()), XML_TRUE) == XML_STATUS_OK;
  XML_ParserFree(b.parser);
  if (!parsed || b.refused) return false;

  const Tree t(std::move(b.nodes));
  const uint32_t root = t.First(0);
  if (root == 0 || t.At(root).name != "msg") return false;
  const uint32_t content = t.Child(root, "content");
  if (content == 0) return false;
  ReportRows r;
  r.changeTime = t.Text(content, "changeTime");
  for (const char* group : {"system", "hardware", "software"}) {
    const uint32_t g = t.Child(content, group);
    for (uint32_t s = g == 0 ? 0 : t.First(g); s != 0; s = t.Next(s)) {
      const Node& sn = t.At(s);
      if (sn.name == "installedSoft") {
        r.hasPackages = true;
        for (uint32_t it = t.First(s); it != 0; it = t.Next(it)) {
          if (t.At(it).name != "installSoftItem") continue;
          const uint32_t type = t.Child(it, "type");
          if (type == 0) {
            r.packages.push_back(t.Package(it));
          } else {
            const std::string& kind = t.At(type).text;
            if (kind == "add" || kind == "delete") r.packageChanges.emplace_back(kind == "add", t.Package(it));
          }
        }
        continue;
      }
      SectionRows sec;
      sec.name = sn.name;
      bool listed = false;
      for (uint32_t c = t.First(s); c != 0; c = t.Next(c)) {
        if (!EndsWith(t.At(c).name, "Item")) continue;
        listed = true;
        ItemFields f;
        t.Flatten(c, "", f);
        sec.items.push_back(std::move(f));
      }
      if (!listed) {
        ItemFields f;
        if (!sn.hasChild) {
          f.emplace_back("value", sn.text);  // computerName
        } else {
          t.Flatten(s, "", f);
        }
        if (!f.empty()) sec.items.push_back(std::move(f));
      }
      r.sections.push_back(std::move(sec));
    }
  }
  out = std::move(r);
  return true;
}

std::vector<PackageChange> DiffPackages(const std::vector<PackageRow>& before, const std::vector<PackageRow>& after) {
  // (name, version) -> count after minus count before
  std::map<std::pair<std::string, std::string>, int> delta;
  for (const PackageRow& p : before) --delta[{p.name, p.version}];
  for (const PackageRow& p : after) ++delta[{p.name, p.version}];
  std::vector<std::pair<bool, PackageRow>> changes;
  for (const auto& kv : delta) {
    for (int i = 0; i < (kv.second < 0 ? -kv.second : kv.second); ++i)
      changes.emplace_back(kv.second > 0, PackageRow{kv.first.first, kv.first.second, "", ""});
  }
  return ChangesOf(changes);
}

std::vector<PackageChange> ChangesOf(const std::vector<std::pair<bool, PackageRow>>& changes) {
  // Per name: one removal and one addition is a version change.
  std::map<std::string, std::pair<std::vector<std::string>, std::vector<std::string>>> byName;
  for (const auto& c : changes) {
    auto& e = byName[c.second.name];
    (c.first ? e.second : e.first).push_back(c.second.version);
  }
  std::vector<PackageChange> out;
  for (const auto& kv : byName) {
    const auto& removed = kv.second.first;
    const auto& added = kv.second.second;
    if (removed.size() == 1 && added.size() == 1) {
      if (removed[0] != added[0]) out.push_back({"changed", kv.first, added[0], removed[0]});
      continue;
    }
    for (const std::string& v : removed) out.push_back({"removed", kv.first, v, ""});
    for (const std::string& v : added) out.push_back({"added", kv.first, v, ""});
  }
  return out;
}

}  // namespace vyksrv
