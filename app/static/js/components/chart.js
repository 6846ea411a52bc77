// The chart library of the dashboard (Chart.js from npm, served by the local server). Loaded
// once, on the first screen that draws a chart.
let loading = null;

export function loadChart() {
  if (window.Chart) return Promise.resolve(window.Chart);
  if (!loading) {
    loading = new Promise((resolve, reject) => {
      const s = document.createElement("script");
      s.src = "/vendor/chart.js/chart.umd.min.js";
      s.onload = () => (window.Chart ? resolve(window.Chart) : reject(new Error("グラフ部品を読み込めませんでした")));
      s.onerror = () => {
        loading = null;
        reject(new Error("グラフ部品を読み込めませんでした"));
      };
      document.head.append(s);
    });
  }
  return loading;
}
