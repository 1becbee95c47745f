// SPDX-License-Identifier: Apache-2.0
// Crash drill: the agent reports to vyk-server on 127.0.0.1 while it is
// killed with SIGKILL at random moments and started again. Every collection
// changes the installed software (a new marker package), and the change
// check runs every second, so the agent is always collecting, appending,
// rewriting its snapshot, pushing or saving its settings when it dies.
//
// Kill moments, one of three kinds at random: at a random time within 1.2 s
// of the start (start-up, going online, the first cycle); within 60 ms of a
// collection starting (the tool runs, encoding, queue append, snapshot
// rewrite; the snapshot is removed first so that the first cycle collects,
// online or not, and whole reports pile up while the agent never gets
// online); within 40 ms of the server storing a report (its acknowledgement,
// the queue head's removal, the settings save, the next push), most of them
// with the snapshot removed too, the others with a change report.
//
// After each kill (the process reaped, so the files are what it left):
// every complete queue item is intact, the snapshot files parse, the
// settings keep the asset number and client id. At the end the agent runs
// once more, the software frozen, and must report within one cycle; then
// every report seen in the queue was stored by the server, is still queued,
// or was superseded by a whole report collected after it (a whole report
// replaces the queue) that was itself stored or is still queued; and the
// server's picture of the software is the machine's.
//
// VYK_DRILL_KILLS sets the number of kills (default 50; the long form by
// scripts/drill-crash.sh is 1000).
#include <random>

#include <tinyxml2.h>

#include "DrillUtil.h"

using namespace drill;

namespace {

const char* const kPolicy =
    "[common]\npolicyInterval = 60\nheartbeatInterval = 5\nreHeartbeatCount = 1\nreheartbeatInterval = 1\n"
    "[asset]\nassetChangeInterval = 1\nreportAssetInfoInterval = 7\n";

// A file the agent wrote whole, or missing; "" when good, else why not.
std::string XmlProblem(const std::string& path) {
  if (!Exists(path)) return "";
  const std::string text = ReadFile(path);
  tinyxml2::XMLDocument doc;
  if (doc.Parse(text.data(), text.size()) != tinyxml2::XML_SUCCESS) return path + " does not parse: " + doc.ErrorStr();
  if (doc.FirstChildElement("msg") == nullptr) return path + " has no <msg>";
  return "";
}

size_t CountEntries(const std::string& dir, const std::regex& name) {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (std::regex_match(e.path().filename().string(), name)) ++n;
  return n;
}

}  // namespace

TEST(CrashDrill, NothingQueuedIsLostUnderKill9) {
  const long kills = EnvNumber("VYK_DRILL_KILLS", 50);
  DrillRig rig(kPolicy);
  rig.StartServer();

  // First run: registered and a whole report stored.
  rig.StartAgent();
  std::string assetNo;
  ASSERT_TRUE(WaitFor(
      [&] {
        const std::string c = rig.ClientsJson();
        if (c.find("\"registration\":\"registered\"") == std::string::npos) return false;
        assetNo = JsonField(c, "asset_no");
        return true;
      },
      60, 100))
      << "the agent did not register: " << rig.ClientsJson();
  ASSERT_TRUE(WaitFor([&] { return !rig.Admin({"reports", assetNo}).empty() && rig.Admin({"reports", assetNo}).find("whole") != std::string::npos; }, 60, 100))
      << "no first report";
  const std::string clientId = rig.Setting(rig.ClientIdFile(), "ClientId");
  ASSERT_EQ(clientId.size(), 32u);
  ASSERT_TRUE(WaitFor([&] { return rig.PlainAssetNo() == assetNo; }, 30))
      << rig.PlainAssetNo();

  std::mt19937 rng(static_cast<unsigned>(EnvNumber("VYK_DRILL_SEED", std::random_device{}())));
  std::set<std::string> seenQueued;
  std::set<std::string> wholeMarkers;  // markers of whole reports, wherever seen
  long tornTails = 0, snapTemps = 0, settingTemps = 0, queueCopies = 0, killsInCollection = 0, killsAtAck = 0,
       maxQueue = 0;
  const std::regex snapTemp("AssetInfoSnap(GBK)?\\.xml\\.[A-Za-z0-9]{6}");
  const std::regex settingTemp("vyk(Info|ClientId)\\.conf\\.[A-Za-z0-9]{6}");
  const std::regex queueCopy("AssetInfoMap\\.aim\\.tmp");

  for (long k = 0; k < kills; ++k) {
    const unsigned mode = rng() % 20;
    if (mode >= 6 && mode < 17) {
      // Without a snapshot the first cycle collects at once, online or not
      // (a whole report, replacing the queue); with it, the agent collects a
      // change only two cycles after it is online.
      std::filesystem::remove(rig.SnapFile());
      std::filesystem::remove(rig.SnapGbkFile());
    }
    const size_t collections = rig.Collections();
    const size_t reports = rig.ServerLogCount(") of client #");
    if (k > 0) rig.StartAgent();
    if (mode < 6) {
      std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 1200));
    } else if (mode < 13) {
      if (WaitFor([&] { return rig.Collections() > collections; }, 10)) ++killsInCollection;
      std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 60));
    } else {
      if (WaitFor([&] { return rig.ServerLogCount(") of client #") > reports; }, 15)) ++killsAtAck;
      std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 40));
    }
    ASSERT_TRUE(rig.AgentAlive()) << "the agent ended by itself (status " << rig.agentExit << ") in run " << k
                                  << ": " << ReadFile(rig.scratch + "/agent.err");
    rig.KillAgent();

    // What the dead agent left.
    const QueueScan q = ScanQueue(rig.AimFile());
    for (size_t i = 0; i < q.items.size(); ++i) {
      ASSERT_TRUE(q.items[i].valid) << "queue item " << i << " damaged after kill " << k;
      if (q.items[i].marker.empty()) continue;
      seenQueued.insert(q.items[i].marker);
      if (q.items[i].type == 1) wholeMarkers.insert(q.items[i].marker);
    }
    maxQueue = std::max(maxQueue, static_cast<long>(q.items.size()));
    tornTails += q.tornTail;
    for (const std::string& f : {rig.SnapFile(), rig.SnapGbkFile()}) {
      const std::string problem = XmlProblem(f);
      ASSERT_EQ(problem, "") << "after kill " << k;
    }
    ASSERT_EQ(rig.PlainAssetNo(), assetNo) << "after kill " << k;
    ASSERT_EQ(rig.Setting(rig.ClientIdFile(), "ClientId"), clientId) << "after kill " << k;
    snapTemps += CountEntries(rig.install + "/Data", snapTemp);
    queueCopies += CountEntries(rig.install + "/Data", queueCopy);
    settingTemps += CountEntries(rig.root + "/etc/Vyk", settingTemp);
  }

  // The last run, the software no longer changing: it must report within
  // one cycle and empty its queue, and the server's picture must then be
  // the machine's (a report lost, or a change against a snapshot that was
  // never reported, leaves a marker too many or one missing).
  const std::string frozen = rig.Freeze();
  auto count = [&] { return rig.ReportCount(assetNo); };
  const size_t before = count();
  const auto restart = std::chrono::steady_clock::now();
  rig.StartAgent();
  ASSERT_TRUE(WaitFor([&] { return count() > before; }, 60, 50)) << "no report after the last restart";
  const double firstReport =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - restart).count();
  std::vector<std::string> serverMarkers;
  const bool pictureRight = WaitFor(
      [&] {
        serverMarkers = rig.ServerMarkers(assetNo);
        return serverMarkers == std::vector<std::string>{frozen} && ScanQueue(rig.AimFile()).items.empty();
      },
      30, 100);
  ASSERT_TRUE(rig.AgentAlive());
  rig.KillAgent();
  const QueueScan last = ScanQueue(rig.AimFile());

  const std::vector<DrillRig::Stored> stored = rig.StoredReports(assetNo);
  std::map<std::string, int> storedCount;
  for (const auto& s : stored)
    if (!s.marker.empty()) ++storedCount[s.marker];
  std::set<std::string> stillQueued;
  for (const QueueItem& i : last.items)
    if (!i.marker.empty()) stillQueued.insert(i.marker);
  std::set<std::string> queued = seenQueued;
  long duplicates = 0;
  for (const auto& [m, n] : storedCount) {
    queued.insert(m);
    duplicates += n - 1;
  }
  for (const auto& s : stored)
    if (s.kind == "whole" && !s.marker.empty()) wholeMarkers.insert(s.marker);
  queued.insert(stillQueued.begin(), stillQueued.end());
  // A whole report replaces the queue when it is queued (it holds all the
  // older ones say); an older report is superseded when a whole report
  // collected after it was delivered or is still queued. Markers begin with
  // the collection time in nanoseconds (19 digits).
  std::string newestDeliveredWhole;
  for (const std::string& m : wholeMarkers)
    if (storedCount.count(m) != 0 || stillQueued.count(m) != 0)
      newestDeliveredWhole = std::max(newestDeliveredWhole, m.substr(0, 19));
  std::vector<std::string> lost;
  long superseded = 0;
  for (const std::string& m : seenQueued) {
    if (storedCount.count(m) != 0 || stillQueued.count(m) != 0) continue;
    if (m.substr(0, 19) < newestDeliveredWhole)
      ++superseded;
    else
      lost.push_back(m);
  }

  // Identity: one client on the server, with the asset number and client id of the start.
  const std::string clients = rig.ClientsJson();
  EXPECT_EQ(JsonField(clients, "asset_no"), assetNo);
  EXPECT_EQ(JsonField(clients, "client_id"), clientId);
  EXPECT_EQ(clients.find("},{"), std::string::npos) << "more than one client: " << clients;

  printf("crash drill: kills %ld (%ld within 60 ms of a collection, %ld within 40 ms of a report stored), "
         "reports queued %zu, stored %zu, still queued %zu, superseded by a later whole report %ld, lost %zu, "
         "duplicates stored %ld\n",
         kills, killsInCollection, killsAtAck, queued.size(), storedCount.size(), stillQueued.size(), superseded, lost.size(),
         duplicates);
  printf("crash drill: kills that left a torn queue tail %ld, a snapshot temporary %ld, a settings temporary %ld, "
         "a queue copy %ld; longest queue %ld items; first report %.1f s after the last restart\n",
         tornTails, snapTemps, settingTemps, queueCopies, maxQueue, firstReport);
  EXPECT_TRUE(lost.empty()) << "lost reports, first " << lost.front();
  std::string got;
  for (const std::string& m : serverMarkers) got += " " + m;
  EXPECT_TRUE(pictureRight) << "the server's software holds the markers" << got << ", the machine only " << frozen;
  EXPECT_EQ(last.tornTail, false) << "the running agent left a torn tail";
  // One change-check cycle (1 s) plus going online (a 1 s tick) and the push,
  // with room for a loaded machine and the sanitizer builds.
  EXPECT_LT(firstReport, 20.0);
}
