// Fills the readings table from the node's JSON endpoint every few seconds.
"use strict";

async function refresh() {
  const response = await fetch("data/readings.json");
  const readings = await response.json();
  const body = document.getElementById("readings-body");
  body.replaceChildren();
  for (const r of readings.sensors) {
    const row = document.createElement("tr");
    for (const text of [r.name, r.value.toFixed(1), r.unit]) {
      const cell = document.createElement("td");
      cell.textContent = text;
      row.appendChild(cell);
    }
    body.appendChild(row);
  }
}

refresh();
setInterval(refresh, 5000);
