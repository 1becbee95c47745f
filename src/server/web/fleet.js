"use strict";
(async () => {
  if (!await vyk.start("/")) return;
  const q = { q: "", state: "", stale_days: "30", sort: "asset_no", order: "asc", page: 1, per_page: 50 };
  let total = 0;
  const tbody = document.querySelector("#fleet tbody");

  function stateText(c) {
    const parts = [c.online ? "online" : "offline"];
    if (c.registration !== "registered") parts.push(c.registration === "waiting" ? "registering" : "unregistered");
    if (c.audit === "wait") parts.push("waiting for audit");
    return parts.join(", ");
  }

  async function load() {
    const params = new URLSearchParams();
    for (const [k, v] of Object.entries(q)) if (v !== "") params.set(k, v);
    try {
      const data = await vyk.get("/api/v1/clients?" + params.toString());
      total = data.total;
      tbody.replaceChildren(...data.clients.map((c) => vyk.el("tr", { "data-id": c.id },
        vyk.el("td", {}, vyk.clientLink(c)), vyk.el("td", {}, c.computer_name), vyk.el("td", {}, c.version),
        vyk.el("td", { class: c.online ? "online" : "offline" }, stateText(c)),
        vyk.el("td", {}, vyk.time(c.last_seen)), vyk.el("td", {}, vyk.time(c.last_report)),
        vyk.el("td", {}, c.login_user), vyk.el("td", {}, c.address))));
      const n = data.counts;
      document.getElementById("counts").replaceChildren(
        ...[["shown", data.total], ["all", n.all], ["online", n.online], ["offline", n.offline],
          ["unregistered", n.unregistered], ["waiting for audit", n.audit], ["stale", n.stale]]
          .map(([k, v]) => vyk.el("span", { "data-count": k }, k + " ", vyk.el("b", {}, v))));
      const pages = Math.max(1, Math.ceil(total / q.per_page));
      document.getElementById("page").textContent = "page " + q.page + " of " + pages;
      document.getElementById("prev").disabled = q.page <= 1;
      document.getElementById("next").disabled = q.page >= pages;
      document.getElementById("error").textContent = "";
    } catch (e) {
      document.getElementById("error").textContent = e.message;
    }
    for (const th of document.querySelectorAll("th.sortable")) {
      th.classList.toggle("sorted-asc", th.dataset.sort === q.sort && q.order === "asc");
      th.classList.toggle("sorted-desc", th.dataset.sort === q.sort && q.order === "desc");
    }
  }

  let timer = null;
  document.getElementById("search").addEventListener("input", (ev) => {
    clearTimeout(timer);
    timer = setTimeout(() => { q.q = ev.target.value; q.page = 1; load(); }, 200);
  });
  document.getElementById("state").addEventListener("change", (ev) => { q.state = ev.target.value; q.page = 1; load(); });
  document.getElementById("stale-days").addEventListener("change", (ev) => { q.stale_days = ev.target.value; load(); });
  for (const th of document.querySelectorAll("th.sortable")) {
    th.addEventListener("click", () => {
      q.order = q.sort === th.dataset.sort && q.order === "asc" ? "desc" : "asc";
      q.sort = th.dataset.sort;
      load();
    });
  }
  document.getElementById("prev").addEventListener("click", () => { q.page -= 1; load(); });
  document.getElementById("next").addEventListener("click", () => { q.page += 1; load(); });
  await load();

  try {
    const s = await vyk.get("/api/v1/stats");
    vyk.barChart("freshness-chart", s.freshness.map((b) => b.label), s.freshness.map((b) => b.clients),
      "machines by days since their last report");
    vyk.barChart("os-chart", s.os.map((b) => b.label), s.os.map((b) => b.clients), "machines by OS version");
  } catch (e) {
    document.getElementById("error").textContent = e.message;
  }
  document.body.dataset.ready = "1";
})();
