"use strict";
// The overlay page's script: the border draws nothing itself; the pill shows the host's texts.
const pill = document.getElementById("pill");
pill.hidden = !location.hash.startsWith("#pill");
