"use strict";
(async () => {
  if (!await vyk.start("/events")) return;
  const limit = document.getElementById("limit");
  async function load() {
    try {
      const data = await vyk.get("/api/v1/events?limit=" + limit.value);
      const dev = await vyk.get("/api/v1/device-events?limit=" + limit.value);
      document.getElementById("device-events").replaceChildren(vyk.table("device-events-table",
        ["Time", "Machine", "Action", "Device", "Serial", "Kind", "User"],
        dev.device_events.slice().reverse().map((e) => [vyk.time(e.time),
          vyk.clientLink({ id: e.client, asset_no: e.asset_no, computer_name: e.computer_name }),
          e.action, e.vid + ":" + e.pid, e.serial, e.kind, e.user])));
      document.getElementById("events").replaceChildren(vyk.table("events-table", ["Time", "Machine", "Kind", "Detail"],
        data.events.map((e) => [vyk.time(e.time),
          e.client ? vyk.el("a", { href: "/client?id=" + e.client }, "#" + e.client) : "-", e.kind, e.detail])));
    } catch (e) {
      document.getElementById("error").textContent = e.message;
    }
  }
  limit.addEventListener("change", load);
  await load();
  document.body.dataset.ready = "1";
})();
