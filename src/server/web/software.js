"use strict";
(async () => {
  if (!await vyk.start("/software")) return;
  const err = (e) => { document.getElementById("error").textContent = e.message; };
  document.getElementById("search-form").addEventListener("submit", async (ev) => {
    ev.preventDefault();
    const p = new URLSearchParams({ name: document.getElementById("name").value,
      like: document.getElementById("like").checked ? "1" : "0" });
    const v = document.getElementById("version").value;
    if (v) p.set("version", v);
    try {
      const data = await vyk.get("/api/v1/software?" + p.toString());
      document.getElementById("error").textContent = "";
      document.getElementById("result").replaceChildren(data.software.length
        ? vyk.table("software-table", ["Name", "Version", "Machines", "Who"], data.software.map((s) =>
          [s.name, s.version, s.count, vyk.el("span", {}, ...s.clients.flatMap((c) => [vyk.clientLink(c), " "]))]))
        : vyk.el("p", { class: "note" }, "no machine has it"));
    } catch (e) { err(e); }
  });
  const since = document.getElementById("since");
  since.value = new Date(Date.now() - 7 * 86400000).toISOString().slice(0, 10);
  document.getElementById("changes-form").addEventListener("submit", async (ev) => {
    ev.preventDefault();
    try {
      const data = await vyk.get("/api/v1/changes?since=" + encodeURIComponent(since.value));
      document.getElementById("changes").replaceChildren(vyk.table("changes-table",
        ["Time", "Machine", "Change", "Name", "Version"],
        data.changes.map((c) => [vyk.time(c.time), vyk.clientLink(c.client), c.change, c.name, c.version])));
    } catch (e) { err(e); }
  });
  document.body.dataset.ready = "1";
})();
