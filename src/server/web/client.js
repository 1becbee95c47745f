"use strict";
(async () => {
  if (!await vyk.start("")) return;
  const id = new URLSearchParams(window.location.search).get("id") || "";
  const base = "/api/v1/clients/" + encodeURIComponent(id);
  const err = (e) => { document.getElementById("error").textContent = e.message; };
  let client = null;
  let newestReport = 0;
  let chart = null;

  async function loadClient() {
    const data = await vyk.get(base);
    client = data.client;
    document.title = "vyk-server console: " + (client.asset_no || client.computer_name);
    document.getElementById("title").textContent = (client.asset_no || "#" + client.id) + " " + client.computer_name;
    const inv = data.inventory;
    const rows = [["Asset no", client.asset_no], ["Computer", client.computer_name],
      ["State", client.online ? "online" : "offline"], ["Registration", client.registration],
      ["Audit", client.audit], ["Version", client.version], ["Owner", client.owner],
      ["Login user", client.login_user], ["Address", client.address], ["Client id", client.client_id],
      ["Asset type", client.asset_type], ["Vendor", client.vendor], ["Position", client.position],
      ["Description", client.description], ["First seen", vyk.time(client.first_seen)],
      ["Last contact", vyk.time(client.last_seen)], ["Last report", vyk.time(client.last_report)],
      ["OS", inv ? (inv.os.name + " " + inv.os.version).trim() : "-"]];
    document.getElementById("summary").replaceChildren(...rows.flatMap(([k, v]) =>
      [vyk.el("dt", {}, k), vyk.el("dd", { "data-field": k }, v || "-")]));
    document.getElementById("inventory").replaceChildren(inv
      ? vyk.table("sections", ["Section", "Items"], inv.sections.map((s) => [s.name, s.items]))
      : vyk.el("p", { class: "note" }, "no whole report yet"));
    const admin = vyk.session.role === "admin";
    for (const b of document.querySelectorAll("[data-admin]")) b.disabled = !admin;
    document.getElementById("audit-success").hidden = client.audit !== "wait";
    document.getElementById("audit-fail").hidden = client.audit !== "wait";
    document.getElementById("delete").hidden = client.online;
  }

  async function loadSoftware() {
    const filter = document.getElementById("software-filter").value;
    const data = await vyk.get(base + "/software" + (filter ? "?q=" + encodeURIComponent(filter) : ""));
    document.getElementById("software-count").textContent = data.software.length + " packages";
    document.getElementById("software").replaceChildren(
      vyk.table("software-table", ["Name", "Version"], data.software.map((s) => [s.name, s.version])));
    document.getElementById("history").replaceChildren(data.history.length
      ? vyk.table("history-table", ["Time", "Change", "Name", "Version"],
        data.history.slice().reverse().map((h) => [vyk.time(h.time), h.change, h.name, h.version]))
      : vyk.el("p", { class: "note" }, "no changes reported"));
    if (!filter) {
      if (chart) chart.destroy();
      chart = vyk.barChart("software-chart", data.counts.map((c) => vyk.time(c.time)),
        data.counts.map((c) => c.count), "installed packages over time", "line");
    }
  }

  async function showDocument(reportId) {
    const r = await vyk.get("/api/v1/reports/" + reportId);
    const pre = document.getElementById("document");
    pre.textContent = "report " + r.id + " (" + r.kind + ", " + vyk.time(r.received) + ")\n" + r.document;
    pre.hidden = false;
  }

  async function loadReports() {
    const data = await vyk.get(base + "/reports");
    newestReport = data.reports.length ? data.reports[0].id : 0;
    document.getElementById("reports").replaceChildren(vyk.table("reports-table", ["Report", "Kind", "Received", "Bytes"],
      data.reports.map((r) => [vyk.el("a", { href: "#", "data-report": r.id, onclick: (ev) => {
        ev.preventDefault(); showDocument(r.id).catch(err);
      } }, String(r.id)), r.kind, vyk.time(r.received), r.size])));
  }

  async function loadEvents() {
    const data = await vyk.get(base + "/events?limit=50");
    document.getElementById("events").replaceChildren(vyk.table("events-table", ["Time", "Kind", "Detail"],
      data.events.map((e) => [vyk.time(e.time), e.kind, e.detail])));
  }

  async function loadDevices() {
    const data = await vyk.get(base + "/device-events?limit=200");
    document.getElementById("blocked").replaceChildren(data.blocked.length
      ? vyk.table("blocked-table", ["Blocked device", "Serial", "Kind", "Last blocked", "Times"],
        data.blocked.map((b) => [b.vid + ":" + b.pid, b.serial, b.kind, vyk.time(b.time), b.count]))
      : vyk.el("p", { class: "note" }, "no device blocked"));
    document.getElementById("device-events").replaceChildren(data.device_events.length
      ? vyk.table("device-events-table", ["Time", "Action", "Device", "Serial", "Kind", "User"],
        data.device_events.slice().reverse().map((e) =>
          [vyk.time(e.time), e.action, e.vid + ":" + e.pid, e.serial, e.kind, e.user]))
      : vyk.el("p", { class: "note" }, "no device events reported"));
  }

  async function loadAll() {
    await loadClient();
    await Promise.all([loadSoftware(), loadReports(), loadEvents(), loadDevices()]);
  }

  const say = (text) => { document.getElementById("action-result").textContent = text; };
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

  // After a scan: wait for the command, then for the answer's report.
  async function scan(all) {
    const before = newestReport;
    const out = await vyk.post(base + "/scan", all ? { all: "1" } : {});
    say("scan requested (command " + out.command + ")");
    for (let i = 0; i < 120; i++) {
      await sleep(1000);
      const cmd = await vyk.get("/api/v1/commands/" + out.command);
      if (cmd.state === "failed") { say("scan failed: " + cmd.result); return; }
      await loadReports();
      if (newestReport > before) { say("scan answered: report " + newestReport); await loadAll(); return; }
    }
    say("no answer to the scan yet");
  }

  const act = (btn, fn) => document.getElementById(btn).addEventListener("click", () => fn().catch((e) => say(e.message)));
  act("scan", () => scan(false));
  act("scan-all", () => scan(true));
  act("request-report", async () => { await vyk.post(base + "/request-report"); say("whole report requested"); });
  act("audit-success", async () => { await vyk.post(base + "/audit", { decision: "success" }); say("audit passed"); await loadAll(); });
  act("audit-fail", async () => { await vyk.post(base + "/audit", { decision: "fail" }); say("audit failed"); await loadAll(); });
  act("delete", async () => {
    if (!window.confirm("Delete this machine with its reports and events?")) return;
    await vyk.post(base + "/delete");
    window.location.assign("/");
  });
  let timer = null;
  document.getElementById("software-filter").addEventListener("input", () => {
    clearTimeout(timer);
    timer = setTimeout(() => loadSoftware().catch(err), 200);
  });

  try { await loadAll(); } catch (e) { err(e); }
  document.body.dataset.ready = "1";
})();
