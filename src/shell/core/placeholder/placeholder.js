// Stands in for the front end until its first build: shows the version
// through one command round trip.
const root = document.getElementById("root");
if (window.__RIDOD_IPC__ && root) {
  window.__RIDOD_IPC__.invoke("shell:app_version").then((v) => { root.textContent = "Ridod Lanternhall " + v; });
}
