"use strict";
document.getElementById("login").addEventListener("submit", async (ev) => {
  ev.preventDefault();
  const msg = document.getElementById("message");
  msg.textContent = "";
  const body = new URLSearchParams();
  body.set("user", document.getElementById("user").value);
  body.set("password", document.getElementById("password").value);
  const res = await fetch("/api/v1/login", { method: "POST", body, credentials: "same-origin" });
  if (res.ok) {
    window.location.assign("/");
    return;
  }
  let text = "login failed (" + res.status + ")";
  try { text = (await res.json()).error || text; } catch (e) { /* not JSON */ }
  msg.textContent = text;
});
