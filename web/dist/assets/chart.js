// Charts drawn as inline SVG: the activity chart (requests as bars, errors
// as a line over them) and the little bar meters of the ranking lists.
import { h, svg, fmtNum } from "./ui.js";

export function activityChart(buckets, bucketSeconds) {
  const W = 760, H = 220, L = 44, R = 12, T = 12, B = 28;
  const n = buckets.length;
  const max = Math.max(1, ...buckets.map((b) => b.count || 0));
  const step = niceStep(max);
  const top = Math.ceil(max / step) * step;
  const x = (i) => L + ((W - L - R) * i) / Math.max(1, n);
  const y = (v) => T + (H - T - B) * (1 - v / top);
  const bw = Math.max(2, ((W - L - R) / Math.max(1, n)) * 0.72);
  const parts = [];
  for (let v = 0; v <= top; v += step) {
    parts.push(svg("line", { x1: L, x2: W - R, y1: y(v), y2: y(v), class: "grid" }));
    parts.push(svg("text", { x: L - 6, y: y(v) + 4, class: "axis", "text-anchor": "end" }, fmtNum(v)));
  }
  const labelEvery = Math.max(1, Math.ceil(n / 8));
  buckets.forEach((b, i) => {
    const bx = x(i) + ((W - L - R) / Math.max(1, n) - bw) / 2;
    const rect = svg("rect", { x: bx, y: y(b.count || 0), width: bw, height: Math.max(0, y(0) - y(b.count || 0)), rx: 2, class: "bar" });
    rect.append(svg("title", {}, `${label(b.ts, bucketSeconds, true)}: ${fmtNum(b.count)} requests, ${fmtNum(b.error_count)} errors`));
    parts.push(rect);
    if (i % labelEvery === 0) parts.push(svg("text", { x: bx + bw / 2, y: H - 8, class: "axis", "text-anchor": "middle" }, label(b.ts, bucketSeconds)));
  });
  if (n) {
    const pts = buckets.map((b, i) => `${x(i) + (W - L - R) / n / 2},${y(b.error_count || 0)}`).join(" ");
    parts.push(svg("polyline", { points: pts, class: "err-line" }));
    buckets.forEach((b, i) => { if (b.error_count) parts.push(svg("circle", { cx: x(i) + (W - L - R) / n / 2, cy: y(b.error_count), r: 3, class: "err-dot" })); });
  }
  const chart = svg("svg", { viewBox: `0 0 ${W} ${H}`, class: "chart", role: "img", "aria-label": "Requests and errors over time" }, parts);
  return h("div", { class: "chart-wrap" },
    n ? chart : h("div", { class: "empty" }, "No traffic in this range"),
    h("div", { class: "legend" }, h("span", { class: "key bar" }), "Requests", h("span", { class: "key err" }), "Errors"));
}

function niceStep(max) {
  const raw = max / 4;
  const p = Math.pow(10, Math.floor(Math.log10(raw || 1)));
  for (const m of [1, 2, 5, 10]) if (raw <= m * p) return Math.max(1, m * p);
  return 10 * p;
}

function label(ts, bucketSeconds, long) {
  const d = new Date(ts);
  if (isNaN(d)) return ts;
  if (bucketSeconds >= 86400) return d.toLocaleDateString("en-GB", { month: "short", day: "2-digit" });
  const t = d.toLocaleTimeString("en-GB", { hour: "2-digit", minute: "2-digit" });
  return long ? d.toLocaleDateString("en-GB", { month: "short", day: "2-digit" }) + " " + t : t;
}

// One row of a ranking list with a proportional bar.
export function meterRow(name, value, max, href, sub) {
  const pct = max ? Math.max(2, (value / max) * 100) : 0;
  return h("li", { class: "meter" },
    h("div", { class: "meter-head" },
      href ? h("a", { href, "data-nav": "" }, name) : h("span", {}, name),
      h("span", { class: "num" }, fmtNum(value), sub ? h("small", {}, " " + sub) : null)),
    h("div", { class: "meter-track" }, h("div", { class: "meter-fill", style: `width:${pct}%` })));
}
