#include "SrvInventory.h"

#include <tinyxml2.h>

#include <cstring>
#include <set>

namespace vyksrv {

namespace {

bool EndsWith(const char* s, const char* suffix) {
  size_t n = strlen(s), m = strlen(suffix);
  return n >= m && strcmp(s + n - m, suffix) == 0;
}

std::string Text(const tinyxml2::XMLElement* e, const char* name) {
  const tinyxml2::XMLElement* c = e->FirstChildElement(name);
  return c && c->GetText() ? c->GetText() : std::string();
}

// Leaf values under `e`, keyed by the path of element names that are not
// list wrappers ("...Item"); repeated keys are joined.
void Flatten(const tinyxml2::XMLElement* e, const std::string& prefix, ItemFields& out) {
  for (const tinyxml2::XMLElement* c = e->FirstChildElement(); c; c = c->NextSiblingElement()) {
    if (strcmp(c->Name(), "Digest") == 0) continue;
    bool wrapper = EndsWith(c->Name(), "Item");
    std::string key = wrapper ? prefix : (prefix.empty() ? c->Name() : prefix + "." + c->Name());
    if (c->FirstChildElement() != nullptr) {
      Flatten(c, key, out);
      continue;
    }
    std::string v = c->GetText() ? c->GetText() : "";
    bool joined = false;
    for (auto& kv : out) {
      if (kv.first == key) {
        kv.second += ", " + v;
        joined = true;
        break;
      }
    }
    if (!joined) out.emplace_back(key, v);
  }
}

PackageRow Package(const tinyxml2::XMLElement* it) {
  return PackageRow{Text(it, "name"), Text(it, "version"), Text(it, "installDate"), Text(it, "license")};
}

}  // namespace

bool ParseReportRows(const std::string& xml, ReportRows& out) {
  tinyxml2::XMLDocument doc;
  if (xml.empty() || doc.Parse(xml.data(), xml.size()) != tinyxml2::XML_SUCCESS) return false;
  const tinyxml2::XMLElement* root = doc.RootElement();
  if (root == nullptr || strcmp(root->Name(), "msg") != 0) return false;
  const tinyxml2::XMLElement* content = root->FirstChildElement("content");
  if (content == nullptr) return false;
  ReportRows r;
  r.changeTime = Text(content, "changeTime");
  static const std::set<std::string> kNotKept = {"process", "service", "activeConnection"};
  for (const char* group : {"system", "hardware", "software"}) {
    const tinyxml2::XMLElement* g = content->FirstChildElement(group);
    for (const tinyxml2::XMLElement* s = g ? g->FirstChildElement() : nullptr; s; s = s->NextSiblingElement()) {
      if (kNotKept.count(s->Name()) != 0) continue;
      if (strcmp(s->Name(), "installedSoft") == 0) {
        r.hasPackages = true;
        for (const tinyxml2::XMLElement* it = s->FirstChildElement("installSoftItem"); it;
             it = it->NextSiblingElement("installSoftItem")) {
          const tinyxml2::XMLElement* type = it->FirstChildElement("type");
          if (type == nullptr) {
            r.packages.push_back(Package(it));
          } else {
            std::string t = type->GetText() ? type->GetText() : "";
            if (t == "add" || t == "delete") r.packageChanges.emplace_back(t == "add", Package(it));
          }
        }
        continue;
      }
      SectionRows sec;
      sec.name = s->Name();
      bool listed = false;
      for (const tinyxml2::XMLElement* c = s->FirstChildElement(); c; c = c->NextSiblingElement()) {
        if (!EndsWith(c->Name(), "Item")) continue;
        listed = true;
        ItemFields f;
        Flatten(c, "", f);
        sec.items.push_back(f);
      }
      if (!listed) {
        ItemFields f;
        if (s->FirstChildElement() == nullptr) {
          f.emplace_back("value", s->GetText() ? s->GetText() : "");  // computerName
        } else {
          Flatten(s, "", f);
        }
        if (!f.empty()) sec.items.push_back(f);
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
