"use strict";
// The settings page's script. It shows what the host reports and decides nothing itself.
document.getElementById("status").textContent = "Loading…";
