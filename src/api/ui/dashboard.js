// The agent's dashboard. It reads the agent's JSON routes beside it and draws
// them; every text from a log or a client is set as text, never as markup.
"use strict";

(() => {
  const API = "../api/v1/";
  const REFRESH_MS = 5000;
  // What a refresh costs the agent: /status and the timeline's newest points
  // every time; every third time, the other documents of the sections on
  // screen; a section coming into view gets its documents at once when they
  // are older than that. The first load, refresh() and each action fetch
  // everything, the whole timeline included.
  const FAST = ["status", "timeline"];
  const ZONES = 20;
  const SLOW = [
    "zones/http?limit=" + ZONES,
    "zones/location?limit=" + ZONES,
    "zones/upstream?limit=" + ZONES,
    "waf/top?field=rule_id&limit=10",
    "waf/events?action=blocked&limit=10",
    "waf/triage?limit=50",
    "waf/exclusions",
    "config/snapshots",
  ];
  // The sections showing each of the SLOW documents.
  const SHOWN_IN = [["traffic"], ["traffic"], ["upstreams"], ["waf"], ["waf"], ["waf"], ["waf"], ["health", "control"]];
  const SLOW_EVERY = 3;
  const HOUR_MS = 3600 * 1000;
  const SLOT_MS = 10 * 1000;
  const CLASSES = ["2xx", "3xx", "4xx", "5xx", "1xx", "other"];

  const docs = {};
  let agentNow = Date.now();
  let timer = null;
  let paused = false;
  let busy = null;

  // ---- small DOM helpers ----------------------------------------------------
  const $ = (id) => document.getElementById(id);
  const SVGNS = "http://www.w3.org/2000/svg";

  // An element with attributes and children (nodes, or texts set as text).
  function h(tag, attrs, ...children) {
    const el = document.createElement(tag);
    setAttrs(el, attrs);
    append(el, children);
    return el;
  }
  function s(tag, attrs, ...children) {
    const el = document.createElementNS(SVGNS, tag);
    setAttrs(el, attrs);
    append(el, children);
    return el;
  }
  function setAttrs(el, attrs) {
    for (const [k, v] of Object.entries(attrs || {})) {
      if (v === undefined || v === null || v === false) continue;
      el.setAttribute(k, v === true ? "" : String(v));
    }
  }
  function append(el, children) {
    for (const c of children.flat(Infinity)) {
      if (c === undefined || c === null || c === false) continue;
      el.append(c instanceof Node ? c : document.createTextNode(String(c)));
    }
  }
  // Replaces a container's content in one step, only when it changed, so a
  // refresh neither flickers nor loses the reader's place.
  function put(id, ...children) {
    const el = typeof id === "string" ? $(id) : id;
    if (!el) return;
    const box = document.createElement("div");
    append(box, children);
    if (box.innerHTML === el.innerHTML) return;
    el.replaceChildren(...box.childNodes);
  }
  function empty(text) {
    return h("div", { class: "empty", "data-empty": true }, text);
  }

  // ---- formats ----------------------------------------------------------------
  const intFmt = new Intl.NumberFormat("en-US", { maximumFractionDigits: 0 });
  function fmtInt(n) {
    return intFmt.format(n);
  }
  function fmtBytes(n) {
    const units = ["B", "KiB", "MiB", "GiB", "TiB"];
    let i = 0;
    let v = n;
    while (Math.abs(v) >= 1024 && i < units.length - 1) {
      v /= 1024;
      i++;
    }
    return i === 0 ? fmtInt(v) + " B" : v.toFixed(v < 10 ? 2 : 1) + " " + units[i];
  }
  function fmtSeconds(x) {
    if (!(x > 0)) return "0 ms";
    if (x < 1) {
      const ms = x * 1000;
      return (ms < 10 ? ms.toFixed(1) : ms.toFixed(0)) + " ms";
    }
    return x.toFixed(2) + " s";
  }
  function fmtPct(r) {
    return (r * 100).toFixed(r > 0 && r < 0.001 ? 2 : 1) + "%";
  }
  function fmtRate(r) {
    return (r >= 10 ? r.toFixed(0) : r.toFixed(2)) + "/s";
  }
  function validTime(t) {
    if (typeof t !== "string" || t === "" || t.startsWith("0001-")) return null;
    const ms = Date.parse(t);
    return Number.isNaN(ms) ? null : ms;
  }
  function fmtWhen(t) {
    const ms = validTime(t);
    if (ms === null) return typeof t === "string" && t && !t.startsWith("0001-") ? t : "never";
    const d = new Date(ms);
    const ago = Math.round((agentNow - ms) / 1000);
    const clock = d.toLocaleTimeString([], { hour: "2-digit", minute: "2-digit", second: "2-digit", hourCycle: "h23" });
    if (ago < 0 || ago > 86400) return d.toLocaleString();
    return clock + (ago >= 60 ? " (" + fmtAgo(ago) + " ago)" : "");
  }
  function fmtAgo(sec) {
    if (sec < 60) return sec + " s";
    if (sec < 3600) return Math.round(sec / 60) + " min";
    return (sec / 3600).toFixed(1) + " h";
  }
  function formatOf(kind) {
    return { int: fmtInt, bytes: fmtBytes, seconds: fmtSeconds, pct: fmtPct, raw: String }[kind] || fmtInt;
  }

  // A path into a document: dotted names and array indexes, map keys in
  // brackets ("http.by_host[shop.example.test]"). A key holding a bracket
  // cannot be written so: such a value is shown without its source.
  function key(k) {
    return /[[\]]/.test(k) ? null : "[" + k + "]";
  }
  function join(...parts) {
    let out = "";
    for (const p of parts) {
      if (p === null) return null;
      if (p.startsWith("[")) out += p;
      else out += (out ? "." : "") + p;
    }
    return out;
  }
  // A number shown from a document, carrying where it came from.
  function num(src, path, value, kind) {
    const v = typeof value === "number" ? value : 0;
    const attrs = { class: "num", title: String(v) };
    if (src && path !== null && path !== undefined && typeof value === "number") {
      attrs["data-src"] = src;
      attrs["data-path"] = path;
      attrs["data-value"] = JSON.stringify(value);
    }
    return h("span", attrs, formatOf(kind || "int")(v));
  }

  // ---- fetching ---------------------------------------------------------------
  async function fetchOne(src) {
    const r = await fetch(API + src, { headers: { Accept: "application/json" }, cache: "no-store" });
    if (!r.ok) throw new Error(src + ": HTTP " + r.status);
    const date = Date.parse(r.headers.get("Date") || "");
    if (!Number.isNaN(date)) agentNow = Math.max(agentNow, date);
    return r.json();
  }
  function fetchDoc(src) {
    return src === "timeline" ? fetchTimeline() : fetchOne(src);
  }

  // The timeline: whole on a full load, else only the points from the newest
  // one held on, merged into those held (the agent keeps a fixed number).
  let timelineFull = true;
  async function fetchTimeline() {
    const held = docs.timeline && Array.isArray(docs.timeline.points) ? docs.timeline.points : [];
    if (timelineFull || !held.length) return fetchOne("timeline");
    const since = held[held.length - 1].start;
    const fresh = await fetchOne("timeline?since=" + encodeURIComponent(since));
    const points = held.filter((p) => p.start < since).concat(fresh.points || []);
    return Object.assign({}, fresh, { points: points.slice(Math.max(0, points.length - held.length)) });
  }

  // The sections on screen (or about to be), and when each SLOW document came.
  const onScreen = new Set();
  const fetchedAt = {};
  function slowFor(sections) {
    return SLOW.filter((_, i) => SHOWN_IN[i].some((s) => sections.has(s)));
  }

  // Fetches the FAST documents (unless `only` names documents to fetch
  // alone) and the SLOW ones this turn wants.
  async function load(all, only) {
    const turn = api.refreshCount;
    const before = docs.status;
    timelineFull = all;
    let wanted;
    if (only) wanted = only;
    else if (all) wanted = FAST.concat(SLOW);
    else wanted = FAST.concat(turn % SLOW_EVERY === 0 ? slowFor(onScreen) : []);
    agentNow = 0;
    const results = await Promise.allSettled(wanted.map(fetchDoc));
    if (agentNow === 0) agentNow = Date.now();
    const failed = [];
    results.forEach((res, i) => {
      if (res.status !== "fulfilled") {
        failed.push(res.reason && res.reason.message ? res.reason.message : wanted[i]);
        return;
      }
      docs[wanted[i]] = res.value;
      fetchedAt[wanted[i]] = Date.now();
    });
    // A restarted agent, or emptied telemetry, has a new timeline: take it whole.
    const after = docs.status;
    if (!all && before && after && after !== before &&
        (after.started !== before.started || (after.http || {}).total_events < (before.http || {}).total_events)) {
      try {
        docs.timeline = await fetchOne("timeline");
      } catch (e) {
        failed.push("timeline: " + e.message);
      }
    }
    const banner = $("qv-banner");
    if (failed.length) {
      banner.textContent = "The agent did not answer every document: " + failed.join("; ");
      banner.hidden = false;
    } else {
      banner.hidden = true;
    }
  }

  async function refresh(all, only) {
    if (busy) await busy;
    busy = (async () => {
      try {
        await load(all, only);
        render();
        api.refreshCount++;
        api.lastRefresh = new Date();
        $("qv-updated").textContent = "updated " + api.lastRefresh.toLocaleTimeString();
      } finally {
        busy = null;
      }
    })();
    return busy;
  }

  function schedule() {
    clearTimeout(timer);
    if (paused) return;
    timer = setTimeout(async () => {
      if (!document.hidden) await refresh(false);
      schedule();
    }, REFRESH_MS);
  }

  // ---- rendering ----------------------------------------------------------------
  function render() {
    const st = docs.status || {};
    renderHeader(st);
    renderTraffic(st);
    renderUpstreams(st);
    renderWAF(st);
    renderHealth(st);
    renderControl();
  }

  function renderHeader(st) {
    const host = st.host && st.host.hostname ? st.host.hostname : "this host";
    put("qv-identity", host + " · agent " + (st.version || "?") + " · up " + (st.uptime || "?"));
    const health = st.health || "unknown";
    const badge = $("qv-health");
    badge.textContent = health;
    badge.className = "badge " + (health === "healthy" ? "good" : health === "unknown" ? "warn" : "bad");
  }

  function tile(label, valueNode, note, wide) {
    return h("div", { class: wide ? "tile wide" : "tile" }, h("div", { class: "label" }, label), h("div", { class: "value" }, valueNode),
      note ? h("div", { class: "note" }, note) : null);
  }

  function timelinePoints() {
    const tl = docs.timeline;
    return tl && Array.isArray(tl.points) ? tl.points : [];
  }

  function renderTraffic(st) {
    const http = st.http || {};
    const pts = timelinePoints();
    const lastMinute = pts.filter((p) => validTime(p.start) >= agentNow - 60000);
    const perMinute = lastMinute.reduce((a, p) => a + p.requests, 0);
    const total = http.total_events || 0;
    const errRatio = total ? (http.error_events || 0) / total : 0;
    let latest = null;
    for (let i = pts.length - 1; i >= 0; i--) {
      if (pts[i].request_time && pts[i].request_time.count > 0) {
        latest = i;
        break;
      }
    }
    const q = (name) =>
      latest === null ? "—" : num("timeline", "points." + latest + ".request_time." + name, pts[latest].request_time[name], "seconds");
    put("traffic-tiles",
      tile("Requests", num("status", "http.total_events", http.total_events), "since the agent started"),
      tile("Rate, last minute", h("span", {}, fmtRate(perMinute / 60)), fmtInt(perMinute) + " requests"),
      tile("Errors (4xx, 5xx)", num("status", "http.error_events", http.error_events), fmtPct(errRatio) + " of requests"),
      tile("Blocked by the WAF", num("status", "http.blocked_by_waf_events", http.blocked_by_waf_events)),
      tile("Bytes sent", num("status", "http.bytes_sent", http.bytes_sent, "bytes")),
      tile("p50 / p90 / p99", h("span", {}, q("p50"), " / ", q("p90"), " / ", q("p99")), latest === null ? "no requests in the last hour" : "latest 10 s with requests", true));

    chartRequests(pts);
    chartLatency(pts);
    put("top-hosts", topList("status", "http.by_host", http.by_host));
    put("top-servers", topList("status", "http.by_server", http.by_server));
    put("top-locations", topList("status", "http.by_location", http.by_location));
    renderZones();
  }

  function topList(src, base, map) {
    const entries = Object.entries(map || {}).sort((a, b) => b[1] - a[1] || (a[0] < b[0] ? -1 : 1)).slice(0, 8);
    if (!entries.length) return empty("No requests yet.");
    const max = entries[0][1] || 1;
    return h("ol", { class: "toplist" }, entries.map(([k, v]) => {
      // Set through the style object: the page's policy refuses style attributes.
      const fill = h("span", { class: "fill" });
      fill.style.width = Math.max(2, (100 * v) / max).toFixed(1) + "%";
      return h("li", {}, fill, h("span", { class: "key", title: k }, k),
        h("span", { class: "num" }, num(src, join(base, key(k)), v)));
    }));
  }

  function zoneFilter() {
    const f = $("zone-filter");
    return f ? f.value.trim().toLowerCase() : "";
  }

  function renderZones() {
    const filter = zoneFilter();
    for (const [id, src, caption] of [["zones-http", SLOW[0], "Servers"], ["zones-location", SLOW[1], "Locations"]]) {
      const doc = docs[src];
      const zones = doc && Array.isArray(doc.zones) ? doc.zones : [];
      const title = doc && doc.count > zones.length ? caption + ": the " + zones.length + " busiest of " + fmtInt(doc.count) : caption;
      if (!zones.length) {
        put(id, h("h3", {}, caption), empty(doc ? "No requests yet." : "Loading…"));
        continue;
      }
      const rows = [];
      zones.forEach((z, i) => {
        if (filter && !String(z.zone).toLowerCase().includes(filter)) return;
        const p = "zones." + i + ".";
        const sc = z.status_classes || {};
        const rt = z.request_time_seconds || {};
        rows.push(h("tr", {},
          h("td", { class: "wrap" }, z.zone),
          h("td", { class: "n" }, num(src, p + "requests", z.requests)),
          ["2xx", "3xx", "4xx", "5xx"].map((c) =>
            h("td", { class: "n hide-narrow" }, c in sc ? num(src, join(p + "status_classes", key(c)), sc[c]) : "0")),
          h("td", { class: "n" }, num(src, p + "error_ratio", z.error_ratio, "pct")),
          ["p50", "p90", "p99"].map((k) => h("td", { class: "n" }, num(src, p + "request_time_seconds." + k, rt[k], "seconds")))));
      });
      put(id, table(title, ["zone", "requests", "2xx", "3xx", "4xx", "5xx", "errors", "p50", "p90", "p99"],
        [0, 1, 1, 1, 1, 1, 1, 1, 1, 1], [false, false, true, true, true, true, false, false, false, false], rows,
        filter ? "No zone matches the filter." : "No requests yet."));
    }
  }

  // A table: caption, column labels, which are numeric, which hide on a phone.
  function table(caption, labels, numeric, narrowHidden, rows, emptyText) {
    if (!rows.length) return [caption ? h("h3", {}, caption) : null, empty(emptyText)];
    return h("table", {},
      caption ? h("caption", {}, caption) : null,
      h("thead", {}, h("tr", {}, labels.map((l, i) =>
        h("th", { class: (numeric[i] ? "n" : "") + (narrowHidden && narrowHidden[i] ? " hide-narrow" : "") }, l)))),
      h("tbody", {}, rows));
  }

  // ---- charts ---------------------------------------------------------------------
  const CH = 180;
  const PAD = { l: 44, r: 8, t: 8, b: 20 };

  function chartFrame(id, kind, maxY, fmtY, integer) {
    const holder = $(id);
    const w = Math.max(280, Math.round(holder.clientWidth || 600));
    const hgt = Math.round(holder.clientHeight || CH);
    const plotW = w - PAD.l - PAD.r;
    const plotH = hgt - PAD.t - PAD.b;
    const end = Math.ceil(agentNow / SLOT_MS) * SLOT_MS;
    const start = end - HOUR_MS;
    const svg = s("svg", { viewBox: "0 0 " + w + " " + hgt, "data-chart": kind, role: "img", preserveAspectRatio: "none" });
    const lead = maxY / Math.pow(10, Math.floor(Math.log10(maxY || 1)));
    let ticks = Math.abs(lead - 2.5) < 1e-9 || Math.abs(lead - 5) < 1e-9 || Math.abs(lead - 1) < 1e-9 ? 5 : 4;
    if (integer && maxY < ticks) ticks = Math.max(1, Math.round(maxY));
    for (let i = 0; i <= ticks; i++) {
      const v = (maxY * i) / ticks;
      const y = PAD.t + plotH - (plotH * i) / ticks;
      svg.append(s("line", { class: "gridline", x1: PAD.l, x2: w - PAD.r, y1: y, y2: y }));
      svg.append(s("text", { class: "axis", x: PAD.l - 4, y: y + 3, "text-anchor": "end" }, fmtY(v)));
    }
    const step = plotW < 420 ? 30 : 15;
    for (let m = 0; m <= 60; m += step) {
      const t = start + m * 60000;
      const x = PAD.l + (plotW * (t - start)) / HOUR_MS;
      const label = new Date(t).toLocaleTimeString([], { hour: "2-digit", minute: "2-digit", hourCycle: "h23" });
      svg.append(s("text", { class: "axis", x, y: hgt - 4, "text-anchor": m === 0 ? "start" : m === 60 ? "end" : "middle" }, label));
    }
    const xOf = (ms) => PAD.l + (plotW * (ms - start)) / HOUR_MS;
    const yOf = (v) => PAD.t + plotH - (maxY > 0 ? (plotH * v) / maxY : 0);
    const barW = Math.max(1, plotW / (HOUR_MS / SLOT_MS) - 0.6);
    return { holder, svg, xOf, yOf, barW, plotH, start, end };
  }

  function niceMax(v) {
    if (!(v > 0)) return 1;
    const p = Math.pow(10, Math.floor(Math.log10(v)));
    for (const m of [1, 2, 2.5, 5, 10]) if (m * p >= v) return m * p;
    return 10 * p;
  }

  function finishChart(f, hasData, emptyText) {
    put(f.holder, f.svg, hasData ? null : h("div", { class: "empty", "data-empty": true }, emptyText));
  }

  // Stacked bars, one group per point holding its data attributes.
  function stackedBars(f, pts, parts, attrsOf, titleOf) {
    for (const p of pts) {
      const t = validTime(p.start);
      if (t === null) continue;
      const g = s("g", Object.assign({ "data-start": p.start }, attrsOf(p)));
      let acc = 0;
      const x = f.xOf(t);
      for (const [cls, v] of parts(p)) {
        if (!(v > 0)) continue;
        const y0 = f.yOf(acc);
        acc += v;
        const y1 = f.yOf(acc);
        g.append(s("rect", { class: "f-" + cls, x, y: y1, width: f.barW, height: Math.max(0.5, y0 - y1) }));
      }
      g.append(s("rect", { class: "hit", x, y: f.yOf(0) - f.plotH, width: f.barW, height: f.plotH }, s("title", {}, titleOf(p))));
      f.svg.append(g);
    }
  }

  function chartRequests(pts) {
    const max = niceMax(Math.max(0, ...pts.map((p) => p.requests)));
    const f = chartFrame("chart-requests", "requests", max, (v) => fmtInt(v), true);
    stackedBars(f, pts, (p) => CLASSES.map((c) => [c, (p.status || {})[c] || 0]),
      (p) => ({ "data-value": p.requests }),
      (p) => fmtWhen(p.start) + ": " + fmtInt(p.requests) + " requests" +
        CLASSES.filter((c) => (p.status || {})[c]).map((c) => ", " + c + " " + fmtInt(p.status[c])).join("") +
        (p.upstream_failures ? ", upstream failures " + fmtInt(p.upstream_failures) : ""));
    finishChart(f, pts.some((p) => p.requests > 0), "No requests in the last hour yet.");
    put("legend-requests", CLASSES.slice(0, 5).map((c) => h("span", {}, h("span", { class: "swatch s-" + c }), c)));
  }

  function chartLatency(pts) {
    const qs = ["p50", "p90", "p99"];
    const withData = pts.filter((p) => p.request_time && p.request_time.count > 0);
    const max = niceMax(Math.max(0, ...withData.map((p) => p.request_time.p99)));
    const f = chartFrame("chart-latency", "latency", max, fmtSeconds);
    const lines = { p50: [], p90: [], p99: [] };
    let prev = null;
    for (const p of pts) {
      const t = validTime(p.start);
      if (t === null) continue;
      const rt = p.request_time || {};
      const g = s("g", { "data-start": p.start, "data-p50": rt.p50, "data-p90": rt.p90, "data-p99": rt.p99 });
      const x = f.xOf(t);
      g.append(s("rect", { class: "hit", x, y: f.yOf(0) - f.plotH, width: f.barW, height: f.plotH },
        s("title", {}, fmtWhen(p.start) + ": p50 " + fmtSeconds(rt.p50) + ", p90 " + fmtSeconds(rt.p90) +
          ", p99 " + fmtSeconds(rt.p99) + ", max " + fmtSeconds(rt.max) + " over " + fmtInt(rt.count || 0) + " requests")));
      f.svg.append(g);
      if (!(rt.count > 0)) {
        prev = null;
        continue;
      }
      const cx = x + f.barW / 2;
      for (const q of qs) {
        if (prev === null || t - prev > SLOT_MS) lines[q].push([]);
        lines[q][lines[q].length - 1].push(cx.toFixed(1) + "," + f.yOf(rt[q]).toFixed(1));
      }
      prev = t;
    }
    for (const q of qs) {
      for (const seg of lines[q]) {
        const pointsAttr = seg.length === 1 ? seg[0] + " " + seg[0].replace(/^([\d.]+)/, (m) => (parseFloat(m) + 1).toFixed(1)) : seg.join(" ");
        f.svg.append(s("polyline", { class: "l-" + q, points: pointsAttr }));
      }
    }
    finishChart(f, withData.length > 0, "No request times in the last hour yet.");
    put("legend-latency", qs.map((q) => h("span", {}, h("span", { class: "swatch s-" + q }), q)));
  }

  function chartWAF(pts) {
    const max = niceMax(Math.max(0, ...pts.map((p) => (p.waf_blocked || 0) + (p.waf_detected || 0))));
    const f = chartFrame("chart-waf", "waf", max, (v) => fmtInt(v), true);
    stackedBars(f, pts, (p) => [["blocked", p.waf_blocked], ["detected", p.waf_detected]],
      (p) => ({ "data-blocked": p.waf_blocked, "data-detected": p.waf_detected }),
      (p) => fmtWhen(p.start) + ": " + fmtInt(p.waf_blocked || 0) + " blocked, " + fmtInt(p.waf_detected || 0) + " detected");
    const any = pts.some((p) => p.waf_blocked || p.waf_detected);
    finishChart(f, any, "No WAF events in the last hour.");
    put("legend-waf", ["blocked", "detected"].map((c) => h("span", {}, h("span", { class: "swatch s-" + c }), c)));
  }

  // ---- upstreams ------------------------------------------------------------------
  function renderUpstreams(st) {
    const peers = Array.isArray(st.upstreams) ? st.upstreams : [];
    put("upstream-health", table(null, ["upstream", "peer", "state", "status", "latency", "checked", "ok / fail in a row", "last error"],
      [0, 0, 0, 1, 1, 0, 1, 0], [false, false, false, true, false, true, true, true],
      peers.map((p, i) => h("tr", {},
        h("td", {}, p.upstream), h("td", { class: "wrap" }, p.peer),
        h("td", {}, h("span", { class: "badge " + (p.up ? "good" : "bad") }, p.up ? "up" : "down")),
        h("td", { class: "n hide-narrow" }, p.status ? String(p.status) : "—"),
        h("td", { class: "n" }, num("status", "upstreams." + i + ".latency_seconds", p.latency_seconds, "seconds")),
        h("td", { class: "hide-narrow" }, fmtWhen(p.checked_at)),
        h("td", { class: "n hide-narrow" }, num("status", "upstreams." + i + ".consecutive_ok", p.consecutive_ok), " / ",
          num("status", "upstreams." + i + ".consecutive_fail", p.consecutive_fail)),
        h("td", { class: "wrap hide-narrow" }, p.last_error || ""))),
      "No health checks: none are configured or enabled."));

    const src = SLOW[2];
    const doc = docs[src];
    const ups = doc && Array.isArray(doc.upstreams) ? doc.upstreams : [];
    put("upstream-traffic", table(null, ["peer", "requests", "failures", "failure ratio", "p50", "p90", "p99", "max"],
      [0, 1, 1, 1, 1, 1, 1, 1], [false, false, false, false, true, false, false, true],
      ups.map((u, i) => {
        const p = "upstreams." + i + ".";
        const rt = u.response_time_seconds || {};
        return h("tr", {},
          h("td", { class: "wrap" }, u.upstream),
          h("td", { class: "n" }, num(src, p + "requests", u.requests)),
          h("td", { class: "n" + (u.fail_events ? " bad" : "") }, num(src, p + "fail_events", u.fail_events)),
          h("td", { class: "n" }, num(src, p + "fail_ratio", u.fail_ratio, "pct")),
          ["p50", "p90", "p99", "max"].map((k) =>
            h("td", { class: "n" + (k === "p50" || k === "max" ? " hide-narrow" : "") }, num(src, p + "response_time_seconds." + k, rt[k], "seconds"))));
      }),
      doc ? "No request has reached an upstream yet." : "Loading…"));
  }

  // ---- WAF --------------------------------------------------------------------------
  function ruleMessages() {
    const out = {};
    const tri = docs["waf/triage?limit=50"];
    for (const e of (tri && tri.rows) || []) if (e.row && e.row.message && !out[e.row.rule_id]) out[e.row.rule_id] = e.row.message;
    const ev = docs["waf/events?action=blocked&limit=10"];
    for (const e of (ev && ev.events) || []) {
      for (const m of e.messages || []) if (m.rule_id && m.message && !out[m.rule_id]) out[m.rule_id] = m.message;
    }
    return out;
  }

  function renderWAF(st) {
    const waf = st.waf || {};
    put("waf-tiles",
      tile("WAF events", num("status", "waf.total_events", waf.total_events)),
      tile("Blocked", num("status", "waf.blocked_events", waf.blocked_events)),
      tile("Detected only", num("status", "waf.detected_events", waf.detected_events)),
      tile("Rule matches", num("status", "waf.message_matches", waf.message_matches)));
    chartWAF(timelinePoints());

    const msgs = ruleMessages();
    const topSrc = "waf/top?field=rule_id&limit=10";
    const top = docs[topSrc];
    const items = top && Array.isArray(top.items) ? top.items : [];
    put("waf-rules", table(null, ["rule", "message", "events"], [0, 0, 1], null,
      items.map((it, i) => h("tr", {}, h("td", { class: "mono" }, it.key), h("td", {}, msgs[it.key] || "—"),
        h("td", { class: "n" }, num(topSrc, "items." + i + ".count", it.count)))),
      top ? "No rule has matched yet." : "Loading…"));

    const evSrc = "waf/events?action=blocked&limit=10";
    const ev = docs[evSrc];
    const events = ev && Array.isArray(ev.events) ? ev.events : [];
    put("waf-recent", table(null, ["when", "client", "request", "status", "rules", "score"], [0, 0, 0, 1, 0, 1],
      [true, false, false, true, false, true],
      events.map((e, i) => h("tr", {},
        h("td", { class: "hide-narrow" }, e.timestamp || ""),
        h("td", {}, e.client_ip || "", e.geo && e.geo.country_code ? h("span", { class: "sub" }, " " + e.geo.country_code) : null),
        h("td", { class: "wrap" }, (e.method || "") + " " + (e.host ? e.host : "") + (e.uri || "")),
        h("td", { class: "n hide-narrow" }, num(evSrc, "events." + i + ".http_code", e.http_code)),
        h("td", { class: "mono" }, (e.rule_ids || []).join(" ")),
        h("td", { class: "n hide-narrow" }, num(evSrc, "events." + i + ".anomaly_score", e.anomaly_score)))),
      ev ? "No blocked request yet." : "Loading…"));

    renderTriage();
    renderExclusions();
  }

  function renderTriage() {
    const src = "waf/triage?limit=50";
    const doc = docs[src];
    const c = doc && doc.correlation;
    put("triage-correlation", c ? ["joined ", num(src, "correlation.joined", c.joined), ", unjoined ",
      num(src, "correlation.unjoined", c.unjoined), ", waiting ", num(src, "correlation.pending", c.pending),
      ", rows ", num(src, "correlation.rows", c.rows), " of ", num(src, "correlation.capacity", c.capacity)] : null);
    const rows = doc && Array.isArray(doc.rows) ? doc.rows : [];
    put("waf-triage", table(null, ["rule", "where", "target", "matches", "blocked", "detected", "last seen", "narrowest exclusion"],
      [0, 0, 0, 1, 1, 1, 0, 0], [false, false, false, false, false, true, true, false],
      rows.map((e, i) => triageRow(src, e, i)),
      doc ? "No rule has matched a request yet." : "Loading…"));
  }

  function triageRow(src, e, i) {
    const r = e.row || {};
    const p = "rows." + i + ".row.";
    let fix;
    if (e.suggestion && e.suggestion.rule) {
      fix = [h("pre", { class: "rule" }, e.suggestion.rule),
        h("button", { type: "button", class: "small", "data-action": "apply", "data-key": r.key }, "Apply")];
    } else {
      fix = h("span", { class: "sub" }, e.refused || "no suggestion");
    }
    const samples = (r.samples || []).map((x) => h("li", {}, h("span", { class: "mono" }, x.request_id || ""), " ",
      String(x.status || ""), " ", x.uri || ""));
    return h("tr", { "data-triage-key": r.key, "data-rule": r.rule_id, "data-target": r.target, "data-site": r.site,
      "data-location": r.location },
    h("td", {}, h("div", { class: "mono" }, r.rule_id), h("div", { class: "sub" }, r.message || "")),
    h("td", { class: "wrap" }, (r.site || r.server || "") + " · " + (r.location || "?"),
      r.path_prefix ? h("div", { class: "sub" }, r.path_prefix) : null,
      samples.length ? h("details", {}, h("summary", {}, "samples"), h("ul", {}, samples)) : null),
    h("td", { class: "mono wrap" }, r.target || "—"),
    h("td", { class: "n" }, num(src, p + "count", r.count)),
    h("td", { class: "n" }, num(src, p + "blocked", r.blocked)),
    h("td", { class: "n hide-narrow" }, num(src, p + "detected", r.detected)),
    h("td", { class: "hide-narrow" }, fmtWhen(r.last_seen)),
    h("td", {}, fix));
  }

  function renderExclusions() {
    const src = "waf/exclusions";
    const doc = docs[src];
    const list = doc && Array.isArray(doc.exclusions) ? doc.exclusions : [];
    put("waf-exclusions", doc && doc.file ? h("p", { class: "sub" }, "Written to ", h("code", {}, doc.file),
      "; include it before the CRS rules.") : null,
    table(null, ["id", "rule", "target", "path", ""], [1, 0, 0, 0, 0], null,
      list.map((x, i) => h("tr", { "data-exclusion-id": x.id },
        h("td", { class: "n" }, num(src, "exclusions." + i + ".id", x.id, "raw")),
        h("td", { class: "mono" }, x.rule_id || ""), h("td", { class: "mono wrap" }, x.target || "whole rule"),
        h("td", { class: "mono wrap" }, x.path || ""),
        h("td", {}, h("button", { type: "button", class: "small quiet", "data-action": "remove", "data-id": x.id }, "Remove")))),
      doc ? "None applied." : "Loading…"));
  }

  // ---- health -------------------------------------------------------------------------
  function kv(pairs) {
    return h("dl", { class: "kv" }, pairs.filter(Boolean).map(([k, v]) => [h("dt", {}, k), h("dd", {}, v)]));
  }
  function yesNo(ok, yes, no) {
    return h("span", { class: "badge " + (ok ? "good" : "bad") }, ok ? yes : no);
  }

  function renderHealth(st) {
    const n = st.nginx;
    put("health-nginx", n ? kv([
      ["stub_status", yesNo(n.up, "up", "down")],
      ["active", num("status", "nginx.active", n.active)],
      ["reading / writing / waiting", [num("status", "nginx.reading", n.reading), " / ",
        num("status", "nginx.writing", n.writing), " / ", num("status", "nginx.waiting", n.waiting)]],
      ["accepted / handled", [num("status", "nginx.accepts", n.accepts), " / ", num("status", "nginx.handled", n.handled)]],
      ["requests", num("status", "nginx.requests", n.requests)],
      ["polled", fmtWhen(n.updated_at)],
      n.last_error ? ["last error", h("span", { class: "bad" }, n.last_error)] : null,
      st.host && st.host.nginx_version ? ["version", st.host.nginx_version.replace(/^nginx version: /, "")] : null,
    ]) : empty("Not polled yet."));

    const x = st.exporter;
    put("health-exporter", x ? kv([
      ["supervised", x.enabled ? yesNo(x.running, "running", "stopped") : h("span", { class: "sub" }, "disabled")],
      ["pid", x.pid ? String(x.pid) : "—"],
      ["restarts", num("status", "exporter.restarts", x.restarts)],
      ["since", fmtWhen(x.updated_at)],
      x.last_error ? ["last error", h("span", { class: "bad" }, x.last_error)] : null,
    ]) : empty("No exporter state yet."));

    const g = st.geo;
    put("health-geo", g ? kv([
      ["lookups", g.enabled ? num("status", "geo.lookups", g.lookups) : h("span", { class: "sub" }, "disabled")],
      g.enabled ? ["cache hits / misses", [num("status", "geo.cache_hits", g.cache_hits), " / ", num("status", "geo.cache_misses", g.cache_misses)]] : null,
      g.enabled ? ["errors", num("status", "geo.errors", g.errors)] : null,
      g.database ? ["database", h("span", { class: "wrap mono" }, g.database)] : null,
    ]) : empty("No GeoIP state yet."));

    const logs = st.logs || {};
    const files = st.log_files || {};
    const names = [["access", "access log"], ["modsecurity_audit", "ModSecurity audit log"]];
    put("health-logs", table(null, ["log", "events", "parse errors", "last event", "file", "last error"], [0, 1, 1, 0, 0, 0],
      [false, false, false, false, true, true],
      names.filter(([k]) => logs[k] || files[k]).map(([k, label]) => {
        const l = logs[k] || {};
        const f = files[k] || {};
        const err = l.last_error || f.last_error || "";
        return h("tr", {},
          h("td", {}, label),
          h("td", { class: "n" }, num("status", "logs." + k + ".events", l.events)),
          h("td", { class: "n" + (l.parse_errors ? " bad" : "") }, num("status", "logs." + k + ".parse_errors", l.parse_errors)),
          h("td", {}, fmtWhen(l.last_event_at)),
          h("td", { class: "wrap hide-narrow" }, f.exists === false ? h("span", { class: "bad" }, "missing: " + (f.path || l.path || "")) :
            [h("span", { class: "mono" }, f.path || l.path || ""), f.size !== undefined ? " · " + fmtBytes(f.size) : ""]),
          h("td", { class: "wrap hide-narrow" + (err ? " bad" : "") }, err || "none"));
      }),
      "No log is configured."));

    const gen = st.generated;
    const rt = st.runtime || {};
    put("health-config", kv([
      ["fingerprint", gen && gen.sha256 ? h("span", { class: "mono wrap", title: gen.sha256 }, gen.sha256.slice(0, 16) + "…") : "—"],
      gen ? ["files", [num("status", "generated.files", gen.files), " · ", num("status", "generated.bytes", gen.bytes, "bytes")]] : null,
      gen ? ["changed", fmtWhen(gen.last_modified)] : null,
      ["tests", num("status", "runtime.config_tests", rt.config_tests)],
      ["reloads (failed)", [num("status", "runtime.reloads", rt.reloads), " (", num("status", "runtime.reload_failures", rt.reload_failures), ")"]],
      ["rollbacks (failed)", [num("status", "runtime.rollbacks", rt.rollbacks), " (", num("status", "runtime.rollback_failures", rt.rollback_failures), ")"]],
      gen && gen.last_error ? ["last error", h("span", { class: "bad" }, gen.last_error)] : null,
    ]));

    const snaps = snapshotsNewestFirst();
    const sdoc = docs["config/snapshots"];
    put("health-snapshots", table(null, ["snapshot", "taken"], [0, 0], null,
      snaps.map((x) => h("tr", {}, h("td", { class: "mono wrap" }, x.name), h("td", {}, fmtWhen(x.created_at)))),
      sdoc ? "No snapshot yet: the first reload takes one." : "Loading…"));
  }

  function snapshotsNewestFirst() {
    const doc = docs["config/snapshots"];
    const list = doc && Array.isArray(doc.snapshots) ? doc.snapshots.slice() : [];
    return list.reverse();
  }

  // ---- control --------------------------------------------------------------------------
  function renderControl() {
    const sel = document.querySelector('select[data-control="snapshot"]');
    const snaps = snapshotsNewestFirst();
    const keep = sel.value;
    const opts = snaps.map((x) => h("option", { value: x.name }, x.name));
    if (!opts.length) opts.push(h("option", { value: "" }, "no snapshot yet"));
    put(sel, opts);
    if (keep && snaps.some((x) => x.name === keep)) sel.value = keep;
    document.querySelector('button[data-control="rollback"]').disabled = !snaps.length || !!running;
  }

  let running = null;

  // Asks before an action; resolves true when confirmed.
  function confirmAction(title, text, detail) {
    const dlg = $("qv-confirm");
    $("qv-confirm-title").textContent = title;
    $("qv-confirm-text").textContent = text;
    const pre = $("qv-confirm-detail");
    pre.hidden = !detail;
    pre.textContent = detail || "";
    return new Promise((resolve) => {
      const done = (answer) => {
        dlg.removeEventListener("close", onClose);
        resolve(answer);
      };
      const onClose = () => done(dlg.returnValue === "yes");
      dlg.returnValue = "";
      dlg.addEventListener("close", onClose);
      dlg.showModal();
    });
  }

  // Shows an action's outcome; data-done counts the actions that finished.
  function showOutput(ok, text) {
    const out = $("qv-output");
    out.textContent = text;
    out.setAttribute("data-ok", ok ? "true" : "false");
    out.setAttribute("data-done", String(Number(out.getAttribute("data-done") || "0") + 1));
  }
  function showRunning(text) {
    const out = $("qv-output");
    out.textContent = text;
    out.removeAttribute("data-ok");
  }

  function describe(result) {
    const r = result || {};
    const lines = [r.ok ? "ok" : "failed" + (r.error ? ": " + r.error : "")];
    if (Array.isArray(r.command) && r.command.length) lines.push("$ " + r.command.join(" "));
    if (r.output) lines.push(String(r.output).replace(/\s+$/, ""));
    if (r.snapshot) lines.push("snapshot: " + r.snapshot);
    if (r.rolled_back) lines.push("restored the previous configuration" + (r.saved_snapshot ? "; the replaced one is saved as " + r.saved_snapshot : ""));
    return lines.join("\n");
  }

  // Runs one acting route after a confirmation; shows what it answered.
  async function act(title, text, detail, path, body, resultOf) {
    if (running) return;
    if (!(await confirmAction(title, text, detail))) return;
    running = path;
    const buttons = document.querySelectorAll("button[data-control], button[data-action]");
    buttons.forEach((b) => (b.disabled = true));
    showRunning(title + "…");
    try {
      const init = { method: "POST", headers: { Accept: "application/json" }, cache: "no-store" };
      if (body !== undefined) {
        init.headers["Content-Type"] = "application/json";
        init.body = JSON.stringify(body);
      }
      const r = await fetch(API + path, init);
      let doc = null;
      try {
        doc = await r.json();
      } catch (e) {
        doc = { ok: false, error: "HTTP " + r.status + " without a JSON answer" };
      }
      const result = resultOf ? resultOf(doc) : doc;
      let text2 = describe(result);
      if (!r.ok && result && result.ok !== false) text2 = "HTTP " + r.status + "\n" + text2;
      showOutput(r.ok && !!(result && result.ok), text2);
    } catch (e) {
      showOutput(false, "The agent did not answer: " + e.message);
    } finally {
      running = null;
      buttons.forEach((b) => (b.disabled = false));
      await refresh(true);
    }
  }

  function onControl(ev) {
    const b = ev.target.closest("button[data-control], button[data-action]");
    if (!b || b.disabled) return;
    const c = b.getAttribute("data-control");
    const a = b.getAttribute("data-action");
    if (c === "test") {
      act("Test the configuration", "Run nginx -t on the current configuration? Nothing is reloaded.", null, "config/test");
    } else if (c === "reload") {
      act("Safe reload", "Snapshot the generated configuration, test it, reload nginx and wait for its health page? A failure restores the snapshot.", null, "config/reload");
    } else if (c === "rollback") {
      const name = document.querySelector('select[data-control="snapshot"]').value;
      if (!name) return;
      act("Roll back", "Restore the generated configuration of snapshot " + name + ", test it and reload nginx? The current one is saved first.", null,
        "config/rollback", { snapshot: name });
    } else if (a === "apply") {
      const k = b.getAttribute("data-key");
      const tri = docs["waf/triage?limit=50"];
      const e = ((tri && tri.rows) || []).find((x) => x.row && x.row.key === k);
      const rule = e && e.suggestion ? e.suggestion.rule : "";
      act("Apply an exclusion", "Add this exclusion to the agent's exclusion file and run a safe reload? A failure restores the previous file.",
        rule, "waf/exclusions", { key: k }, (d) => d && d.result);
    } else if (a === "remove") {
      const id = Number(b.getAttribute("data-id"));
      act("Remove an exclusion", "Remove exclusion " + id + " from the agent's exclusion file and run a safe reload?", null,
        "waf/exclusions", { remove: id }, (d) => d && d.result);
    }
  }

  // ---- start --------------------------------------------------------------------------
  const api = {
    refreshCount: 0,
    lastRefresh: null,
    // Fetches every document now and redraws; resolves when done.
    refresh: () => refresh(true),
  };
  window.qvDashboard = api;

  document.addEventListener("click", onControl);
  for (const b of document.querySelectorAll("[data-confirm]")) {
    b.addEventListener("click", () => $("qv-confirm").close(b.getAttribute("data-confirm")));
  }
  $("zone-filter").addEventListener("input", renderZones);
  $("qv-pause").addEventListener("click", () => {
    paused = !paused;
    const b = $("qv-pause");
    b.textContent = paused ? "Resume" : "Pause";
    b.setAttribute("aria-pressed", String(paused));
    if (paused) clearTimeout(timer);
    else refresh(false).then(schedule);
  });
  let resizeTimer = null;
  window.addEventListener("resize", () => {
    clearTimeout(resizeTimer);
    resizeTimer = setTimeout(() => {
      const pts = timelinePoints();
      chartRequests(pts);
      chartLatency(pts);
      chartWAF(pts);
    }, 150);
  });
  // Sections coming into view get their documents when these are stale.
  const watcher = new IntersectionObserver((entries) => {
    const shown = new Set();
    for (const e of entries) {
      if (e.isIntersecting) {
        onScreen.add(e.target.id);
        shown.add(e.target.id);
      } else {
        onScreen.delete(e.target.id);
      }
    }
    const stale = slowFor(shown).filter((d) => !(Date.now() - (fetchedAt[d] || 0) < REFRESH_MS * SLOW_EVERY));
    if (stale.length && api.refreshCount > 0 && !paused) refresh(false, stale);
  }, { rootMargin: "200px 0px" });
  for (const sec of document.querySelectorAll("main > section")) watcher.observe(sec);
  document.addEventListener("visibilitychange", () => {
    if (!document.hidden && !paused) refresh(false).then(schedule);
  });
  refresh(true).then(schedule, schedule);
})();
