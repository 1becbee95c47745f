"use strict";
(async () => {
  if (!await vyk.start("/events")) return;
  const limit = document.getElementById("limit");
  async function load() {
    try {
      const data = await vyk.get("/api/v1/events?limit=" + limit.value);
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
