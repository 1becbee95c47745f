"use strict";
// Shared by the console's pages: the session (its CSRF token), API calls,
// element building (text only, never markup from data) and the header.
const vyk = {
  session: null,

  async start(here) {
    const res = await fetch("/api/v1/session", { credentials: "same-origin" });
    if (res.status === 401) { window.location.assign("/login"); return false; }
    vyk.session = await res.json();
    vyk.header(here);
    return true;
  },

  async get(path) {
    const res = await fetch(path, { credentials: "same-origin" });
    if (res.status === 401) { window.location.assign("/login"); throw new Error("logged out"); }
    const body = await res.json();
    if (!res.ok) throw new Error(body.error || ("HTTP " + res.status));
    return body;
  },

  async post(path, params) {
    const body = new URLSearchParams(params || {});
    const res = await fetch(path, {
      method: "POST", body, credentials: "same-origin",
      headers: { "X-CSRF-Token": vyk.session ? vyk.session.csrf : "" },
    });
    const out = await res.json();
    if (!res.ok) throw new Error(out.error || ("HTTP " + res.status));
    return out;
  },

  el(tag, attrs, ...children) {
    const e = document.createElement(tag);
    for (const [k, v] of Object.entries(attrs || {})) {
      if (k === "class") e.className = v; else if (k.startsWith("on")) e.addEventListener(k.slice(2), v);
      else e.setAttribute(k, v);
    }
    for (const c of children) {
      if (c === null || c === undefined) continue;
      e.append(c instanceof Node ? c : String(c));
    }
    return e;
  },

  time(t) {
    if (!t) return "-";
    const d = new Date(t * 1000);
    const p = (n) => String(n).padStart(2, "0");
    return d.getFullYear() + "-" + p(d.getMonth() + 1) + "-" + p(d.getDate()) + " " + p(d.getHours()) + ":" +
      p(d.getMinutes()) + ":" + p(d.getSeconds());
  },

  clientLink(c) {
    return vyk.el("a", { href: "/client?id=" + c.id, class: "client-link" }, c.asset_no || c.computer_name || ("#" + c.id));
  },

  table(id, headers, rows) {
    const t = vyk.el("table", { id });
    t.append(vyk.el("thead", {}, vyk.el("tr", {}, ...headers.map((h) => vyk.el("th", {}, h)))));
    const tb = vyk.el("tbody");
    for (const r of rows) tb.append(vyk.el("tr", {}, ...r.map((c) => vyk.el("td", {}, c))));
    t.append(tb);
    return t;
  },

  header(here) {
    const nav = [["/", "Fleet"], ["/software", "Software"], ["/events", "Events"]];
    const h = vyk.el("header", {}, vyk.el("b", {}, "vyk-server"),
      ...nav.map(([href, name]) => vyk.el("a", { href, class: href === here ? "here" : "" }, name)),
      vyk.el("span", { class: "who" }, vyk.session.user + " (" + vyk.session.role + ")"),
      vyk.el("button", { id: "logout", onclick: async () => {
        try { await vyk.post("/api/v1/logout"); } finally { window.location.assign("/login"); }
      } }, "Log out"));
    document.body.prepend(h);
  },

  // A bar chart when the chart library is there; otherwise a note.
  barChart(canvasId, labels, values, label, type) {
    const canvas = document.getElementById(canvasId);
    if (typeof Chart === "undefined") {
      canvas.replaceWith(vyk.el("p", { class: "note" }, "charts need the chart library (libjs-chart.js)"));
      return null;
    }
    return new Chart(canvas, {
      type: type || "bar",
      data: { labels, datasets: [{ label, data: values, backgroundColor: "#1f5fa8" }] },
      options: { animation: false, maintainAspectRatio: false,
        plugins: { legend: { display: false }, title: { display: true, text: label } },
        scales: { y: { beginAtZero: true, ticks: { precision: 0 } } } },
    });
  },
};
