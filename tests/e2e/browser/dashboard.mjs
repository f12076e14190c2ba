// The agent's dashboard in Debian's Chromium, driven by puppeteer-core.
// Started by run_browser.sh, which runs the stack and the agent and passes:
//   QV_URL        the page, https://127.0.0.1:PORT/quorvantil/ui/
//   QV_USER, QV_PASSWORD   basic authentication
//   QV_OUT        where the screenshots go
//   QV_PHASE      "empty" (the agent has seen no traffic yet) or "full"
//   QV_SITE, QV_SITE_HOST  the nginx site with the false positive
//   QV_FP_PATH    the false positive's request, blocked until its exclusion
//   QV_ATTACK_PATH  an attack on another parameter of the same location
// Prints one "ok:" or "FAIL:" line per check and a few figures; exits 1
// when a check failed.

import http from 'node:http';
import https from 'node:https';
import path from 'node:path';
import puppeteer from 'puppeteer-core';

const phase = process.env.QV_PHASE || 'full';
let failures = 0;
const ok = (msg) => console.log(`ok: ${phase}: ${msg}`);
const fail = (msg) => { failures++; console.log(`FAIL: ${phase}: ${msg}`); };
const check = (cond, msg, detail = '') => (cond ? ok(msg) : fail(detail ? `${msg}: ${detail}` : msg));
const figure = (msg) => console.log(`   ${phase}: ${msg}`);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function need(name) {
  const v = process.env[name];
  if (!v) {
    console.log(`FAIL: ${phase}: ${name} is not set (run_browser.sh sets it)`);
    process.exit(1);
  }
  return v;
}
const pageUrl = need('QV_URL');
const user = need('QV_USER');
const password = need('QV_PASSWORD');
const outDir = need('QV_OUT');
const origin = new URL(pageUrl).origin;
const apiBase = new URL('../api/v1/', pageUrl);
const auth = 'Basic ' + Buffer.from(`${user}:${password}`).toString('base64');

// --- plain HTTP(S) clients, for what the test itself asks -----------------------
function request(url, { method = 'GET', headers = {}, path: rawPath } = {}) {
  const u = new URL(url);
  const mod = u.protocol === 'https:' ? https : http;
  return new Promise((resolve, reject) => {
    const req = mod.request({
      host: u.hostname, port: u.port, method, headers,
      path: rawPath ?? (u.pathname + u.search),
      rejectUnauthorized: false, timeout: 10000,
    }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
    });
    req.on('timeout', () => req.destroy(new Error(`timeout: ${method} ${url}`)));
    req.on('error', reject);
    req.end();
  });
}
async function api(route) {
  const r = await request(new URL(route, apiBase), { headers: { authorization: auth } });
  if (r.status !== 200) throw new Error(`GET ${route}: ${r.status} ${r.body.toString().slice(0, 200)}`);
  return JSON.parse(r.body.toString());
}
async function siteStatus(rawPath) {  // one request to nginx, as a customer would send it
  const r = await request(need('QV_SITE'), { path: rawPath, headers: { host: need('QV_SITE_HOST') } });
  return r.status;
}

// --- the browser -----------------------------------------------------------------
const launchArgs = [
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
  '--disable-default-apps', '--disable-extensions', '--disable-domain-reliability',
  '--disable-client-side-phishing-detection', '--no-first-run', '--no-default-browser-check',
  '--disable-quic', '--disable-gpu', '--metrics-recording-only',
  '--disable-features=Translate,OptimizationHints,MediaRouter,AutofillServerCommunication',
  '--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1',
];
if (process.getuid && process.getuid() === 0) launchArgs.push('--no-sandbox');

// Everything each page asks for and every problem it shows, over the whole run.
const watchers = [];
function watch(page, label) {
  const w = { label, page, requests: [], posts: [], responses: [], problems: [], pending: [], closing: false };
  page.on('request', (r) => {
    w.requests.push(r.url());
    if (r.method() !== 'GET') w.posts.push({ method: r.method(), url: r.url(), body: r.postData() || '' });
  });
  page.on('console', (m) => {
    if (m.type() === 'error') w.problems.push(`console error: ${m.text()} (${m.location()?.url || 'no source'})`);
  });
  page.on('pageerror', (e) => w.problems.push(`page error: ${e.message}`));
  page.on('requestfailed', (r) => {
    const why = r.failure()?.errorText || '?';
    if (w.closing && why === 'net::ERR_ABORTED') return;  // cut off by our own close
    w.problems.push(`request failed: ${r.method()} ${r.url()} ${why}`);
  });
  page.on('response', (resp) => {
    const entry = { url: resp.url(), method: resp.request().method(), status: resp.status(), bytes: 0, body: null };
    w.responses.push(entry);
    if (resp.status() >= 400) w.problems.push(`HTTP ${resp.status()} for ${entry.method} ${entry.url}`);
    if (resp.status() >= 300 && resp.status() < 400) return;
    w.pending.push(resp.buffer().then((b) => { entry.bytes = b.length; entry.body = b; }, () => {}));
  });
  watchers.push(w);
  return w;
}

let browser;
async function openPage(label, viewport) {
  const page = await browser.newPage();
  const w = watch(page, label);
  await page.authenticate({ username: user, password });
  await page.setViewport(viewport);
  await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: 'light' }]);
  return { page, w };
}
async function closePage({ page, w }) {
  w.closing = true;
  await page.close();
}

// Loads the page and waits for its first complete render; the time from the
// start of navigation to it, as the page saw it.
async function load(page) {
  const resp = await page.goto(pageUrl, { waitUntil: 'load', timeout: 30000 });
  if (!resp || resp.status() !== 200) throw new Error(`GET ${pageUrl} answered ${resp ? resp.status() : 'nothing'}`);
  await page.waitForFunction(() => window.qvDashboard && window.qvDashboard.lastRefresh, { timeout: 30000 });
  return page.evaluate(() => new Date(window.qvDashboard.lastRefresh).getTime() - performance.timeOrigin);
}

// One refresh of every document; the API bodies it fetched.
async function refresh(page, w) {
  await Promise.all(w.pending);
  const mark = w.responses.length;
  const count = await page.evaluate(async () => {
    const before = window.qvDashboard.refreshCount;
    await window.qvDashboard.refresh();
    return [before, window.qvDashboard.refreshCount];
  });
  await Promise.all(w.pending);
  const fetched = w.responses.slice(mark).filter((r) => new URL(r.url).pathname.startsWith(apiBase.pathname));
  return { fetched, count };
}

// --- numbers shown against the JSON routes ----------------------------------------
function pathSteps(p) {  // "http.by_host[shop.example.test]" -> ["http", "by_host", "shop.example.test"]
  const steps = [];
  const re = /\[([^\]]*)\]|([^.[\]]+)/g;
  let m;
  while ((m = re.exec(p)) !== null) steps.push(m[1] !== undefined ? m[1] : m[2]);
  return steps;
}
function valueAt(doc, p) {
  let v = doc;
  for (const step of pathSteps(p)) {
    if (v === null || typeof v !== 'object' || !(step in v)) return undefined;
    v = v[step];
  }
  return v;
}
// Counters that move on their own between two reads.
function live(p) {
  const steps = pathSteps(p);
  return p.startsWith('nginx.') || p.startsWith('log_files.') ||
    steps.some((s) => s.includes('uptime') || s.endsWith('_at') || s.includes('updated_at') || s === 'last_event_age_seconds');
}
const digits = (s) => String(s).replace(/\D/g, '');

// The text of an integer must show its digits, unless it carries a unit; an
// abbreviated one (1.2k) must carry the full value in its title.
function textProblem(el, value) {
  if (!Number.isInteger(value)) return null;
  const text = el.text.trim();
  const want = String(Math.abs(value));
  if (/\d\s*[kKMGT]$/.test(text)) {
    if (el.title === null) return `abbreviated "${text}" without a title`;
    return digits(el.title) === want ? null : `title "${el.title}" does not show ${value}`;
  }
  if (/[A-Za-z\u00b5%]\s*$/.test(text)) return null;  // a unit: 12 ms, 3 KB, 40 %
  return digits(text) === want ? null : `text "${text}" does not show ${value}`;
}

async function compareNumbers(page) {
  const seen = await page.evaluate(async () => {
    const els = [...document.querySelectorAll('[data-src][data-path]')].map((e) => ({
      src: e.getAttribute('data-src'), path: e.getAttribute('data-path'), value: e.getAttribute('data-value'),
      text: e.textContent, title: e.getAttribute('title'), tag: e.tagName.toLowerCase(),
    }));
    const docs = {};
    for (const src of new Set(els.map((e) => e.src))) {
      try {
        const r = await fetch(new URL('../api/v1/' + src, location.href), { cache: 'no-store' });
        docs[src] = r.ok ? { json: await r.json() } : { error: `HTTP ${r.status}` };
      } catch (e) {
        docs[src] = { error: String(e) };
      }
    }
    return { els, docs };
  });
  const res = { compared: [], skipped: 0, mismatches: [], textProblems: [] };
  for (const el of seen.els) {
    const where = `${el.tag}[data-src="${el.src}"][data-path="${el.path}"]`;
    if (live(el.path)) { res.skipped++; continue; }
    const doc = seen.docs[el.src];
    if (doc.error) { res.mismatches.push(`${where}: ${doc.error}`); continue; }
    let shown;
    try {
      shown = JSON.parse(el.value);
    } catch {
      res.mismatches.push(`${where}: data-value ${JSON.stringify(el.value)} is not JSON`);
      continue;
    }
    const actual = valueAt(doc.json, el.path);
    if (actual === undefined) { res.mismatches.push(`${where}: no such path in the document`); continue; }
    const same = (typeof shown === 'number' && typeof actual === 'number') ? shown === actual
      : JSON.stringify(shown) === JSON.stringify(actual);
    if (!same) {
      res.mismatches.push(`${where}: expected ${JSON.stringify(actual)}, got data-value ${el.value}`);
      continue;
    }
    res.compared.push(el);
    const tp = textProblem(el, shown);
    if (tp) res.textProblems.push(`${where}: ${tp}`);
  }
  return res;
}

// --- charts against the timeline ------------------------------------------------------
const charts = {
  requests: { 'data-value': (p) => p.requests },
  latency: {
    'data-p50': (p) => p.request_time.p50, 'data-p90': (p) => p.request_time.p90,
    'data-p99': (p) => p.request_time.p99,
  },
  waf: { 'data-blocked': (p) => p.waf_blocked, 'data-detected': (p) => p.waf_detected },
};
async function compareCharts(page, timeline) {
  const shown = await page.evaluate((names) => Object.fromEntries(names.map((name) => {
    const svg = document.querySelector(`svg[data-chart="${name}"]`);
    if (!svg) return [name, null];
    return [name, [...svg.querySelectorAll('[data-start]')].map((e) =>
      Object.fromEntries([...e.attributes].map((a) => [a.name, a.value])))];
  })), Object.keys(charts));
  const byStart = new Map(timeline.points.map((p) => [p.start, p]));
  const problems = [];
  for (const [name, attrs] of Object.entries(charts)) {
    const marks = shown[name];
    if (marks === null) { problems.push(`svg[data-chart="${name}"] missing`); continue; }
    const starts = new Set(marks.map((m) => m['data-start']));
    if (starts.size !== marks.length) problems.push(`${name}: ${marks.length - starts.size} points drawn twice`);
    const missing = [...byStart.keys()].filter((s) => !starts.has(s));
    const extra = [...starts].filter((s) => !byStart.has(s));
    if (missing.length) problems.push(`${name}: ${missing.length} of ${byStart.size} timeline points not drawn (first ${missing[0]})`);
    if (extra.length) problems.push(`${name}: ${extra.length} points not in the timeline (first ${extra[0]})`);
    for (const m of marks) {
      const p = byStart.get(m['data-start']);
      if (!p) continue;
      for (const [attr, get] of Object.entries(attrs)) {
        if (Number(m[attr]) !== get(p) || m[attr] === undefined) {
          problems.push(`${name} point ${m['data-start']}: ${attr} expected ${get(p)}, got ${m[attr]}`);
          break;
        }
      }
    }
  }
  return problems;
}

// Numbers and charts: refreshed and compared until they agree (live counters
// move between the page's fetch and ours), at most 5 times.
async function checkNumbersAndCharts(page, w, { minCompared }) {
  let nums;
  let chartProblems;
  let points = 0;
  let busy = 0;
  for (let attempt = 1; attempt <= 5; attempt++) {
    const { fetched } = await refresh(page, w);
    const tl = fetched.filter((r) => new URL(r.url).pathname === new URL('timeline', apiBase).pathname && r.body).at(-1);
    nums = await compareNumbers(page);
    if (tl) {
      const timeline = JSON.parse(tl.body.toString());
      points = timeline.points.length;
      busy = timeline.points.filter((p) => p.requests > 0).length;
      chartProblems = await compareCharts(page, timeline);
    } else {
      chartProblems = ['refresh() fetched no timeline'];
    }
    if (nums.mismatches.length === 0 && chartProblems.length === 0) break;
    await sleep(300);
  }
  const srcs = new Set(nums.compared.map((e) => e.src));
  const has = (src, p) => nums.compared.some((e) => e.src === src && e.path === p);
  check(nums.mismatches.length === 0, `every number shown equals its JSON route (${nums.compared.length} compared, ${nums.skipped} live counters skipped, routes: ${[...srcs].sort().join(' ')})`,
    nums.mismatches.slice(0, 10).join('; '));
  if (minCompared > 0) {
    const missing = [['status', 'http.total_events'], ['status', 'waf.blocked_events'], ['status', 'waf.detected_events']]
      .filter(([s, p]) => !has(s, p)).map(([s, p]) => `${s} ${p}`);
    const prefixes = ['zones/http', 'waf/triage'].filter((pre) => ![...srcs].some((s) => s === pre || s.startsWith(pre + '?')));
    check(nums.compared.length >= minCompared && missing.length === 0 && prefixes.length === 0,
      `numbers compared cover status, zones/http and waf/triage (${nums.compared.length} >= ${minCompared})`,
      `${nums.compared.length} compared; missing: ${[...missing, ...prefixes].join(', ') || 'none'}`);
  }
  check(nums.textProblems.length === 0, 'integers are shown with their digits (or a title when abbreviated)',
    nums.textProblems.slice(0, 10).join('; '));
  check(chartProblems.length === 0, `requests, latency and WAF charts hold the timeline's ${points} points (${busy} with traffic)`,
    chartProblems.slice(0, 10).join('; '));
  return busy;
}

// --- pieces of the page ---------------------------------------------------------------
const sections = ['traffic', 'upstreams', 'waf', 'health', 'control'];
async function checkSections(page, scheme) {
  const found = await page.evaluate((ids) => ids.filter((id) => document.querySelector(`section#${id}`)), sections);
  check(found.length === sections.length, `sections ${sections.join(', ')} present (${scheme})`,
    `missing ${sections.filter((s) => !found.includes(s)).join(', ')}`);
  const junk = await page.evaluate(() => (document.body.innerText.match(/\bNaN\b|\bundefined\b|\[object Object\]|\bInfinity\b/g) || []));
  check(junk.length === 0, `no NaN, undefined or [object Object] in the text (${scheme})`, junk.join(', '));
}

// Clicks an action, confirms (or cancels) it in the dialog, waits for the output.
async function act(page, w, button, confirm = 'yes') {
  const before = await page.evaluate(() => document.querySelector('#qv-output')?.getAttribute('data-done') ?? null);
  const posts = w.posts.length;
  await button.click();
  await page.waitForSelector('dialog#qv-confirm[open]', { timeout: 5000 });
  const modal = await page.$eval('dialog#qv-confirm', (d) => d.open && d.matches(':modal'));
  await page.click(`dialog#qv-confirm button[data-confirm="${confirm}"]`);
  if (confirm !== 'yes') {
    await page.waitForFunction(() => !document.querySelector('dialog#qv-confirm').open, { timeout: 5000 });
    await sleep(500);
    return { modal, posts: w.posts.slice(posts) };
  }
  // Done: the counter moved and the outcome is set.
  await page.waitForFunction((b) => {
    const o = document.querySelector('#qv-output');
    return o && o.getAttribute('data-done') !== b && o.hasAttribute('data-ok');
  }, { timeout: 120000 }, before);
  const out = await page.$eval('#qv-output', (o) => ({ ok: o.getAttribute('data-ok'), done: o.getAttribute('data-done'), text: o.textContent }));
  const closed = await page.$eval('dialog#qv-confirm', (d) => !d.open);
  return { modal, closed, before, ...out, posts: w.posts.slice(posts) };
}

// --- the ETag of the page, the bytes of the page and its assets --------------------------
async function checkPageResource(w) {
  const first = await request(pageUrl, { headers: { authorization: auth } });
  const etag = first.headers.etag;
  check(first.status === 200 && /^text\/html/.test(first.headers['content-type'] || '') && !!etag,
    `GET ${new URL(pageUrl).pathname} answers 200 text/html with an ETag`,
    `${first.status} ${first.headers['content-type']} etag ${etag}`);
  const again = await request(pageUrl, { headers: { authorization: auth, 'if-none-match': etag || '"none"' } });
  check(again.status === 304, 'the page asked again with If-None-Match answers 304', `got ${again.status}`);
  const bare = pageUrl.replace(/\/$/, '');
  const redirect = await request(bare, { headers: { authorization: auth } });
  const to = redirect.headers.location ? new URL(redirect.headers.location, bare).href : '';
  check(redirect.status >= 301 && redirect.status <= 308 && to === pageUrl,
    `${new URL(bare).pathname} redirects to the page`, `${redirect.status} to ${to || 'nowhere'}`);

  await Promise.all(w.pending);
  const assets = w.responses.filter((r) => r.method === 'GET' && r.url.startsWith(origin) && !new URL(r.url).pathname.startsWith(apiBase.pathname));
  const bytes = assets.reduce((n, r) => n + r.bytes, 0);
  for (const name of ['dashboard.css', 'dashboard.js']) {
    const url = new URL(name, pageUrl).href;
    const r = assets.find((a) => a.url === url);
    check(r && r.status === 200 && r.bytes > 0, `the page loads ${name} next to itself`, r ? `HTTP ${r.status}, ${r.bytes} bytes` : 'not requested');
  }
  figure(`page and assets: ${bytes} bytes in ${assets.length} responses (${assets.map((a) => `${path.basename(new URL(a.url).pathname) || 'ui/'} ${a.bytes}`).join(', ')})`);
  check(bytes > 0 && bytes < 200 * 1024, `page and assets under 200 KB (${(bytes / 1024).toFixed(1)} KB)`);
}

// --- the two runs ---------------------------------------------------------------------------
const desktop = { width: 1366, height: 900 };
const phone = { width: 390, height: 844, isMobile: true, hasTouch: true, deviceScaleFactor: 2 };
const shot = (name) => path.join(outDir, `dashboard-${name}.png`);

async function emptyRun() {
  const d = await openPage('desktop', desktop);
  await d.page.setCacheEnabled(false);
  const firstRender = await load(d.page);
  figure(`first complete render ${Math.round(firstRender)} ms after navigation start`);
  await checkPageResource(d.w);
  const status = await api('status');
  figure(`agent counted ${status.http?.total_events} access and ${status.waf?.total_events} WAF events`);
  await checkSections(d.page, 'light');
  const empties = await d.page.evaluate(() => [...document.querySelectorAll('[data-empty]')]
    .filter((e) => e.getClientRects().length > 0 && getComputedStyle(e).visibility !== 'hidden')
    .map((e) => `${e.closest('section')?.id || 'outside'}: ${e.textContent.trim().slice(0, 40)}`));
  check(empties.length > 0, `an empty state is shown with no data (${empties.length} visible: ${empties.slice(0, 4).join(' | ')})`, 'no visible [data-empty] element');
  await checkNumbersAndCharts(d.page, d.w, { minCompared: 0 });
  await d.page.screenshot({ path: shot('empty-desktop-light'), fullPage: true });
  await closePage(d);
}

async function fullRun() {
  const d = await openPage('desktop', desktop);
  await d.page.setCacheEnabled(false);
  const firstRender = await load(d.page);
  figure(`first complete render ${Math.round(firstRender)} ms after navigation start`);
  await checkPageResource(d.w);
  await checkSections(d.page, 'light');

  // The refresh API, and what one refresh fetches.
  const { fetched, count } = await refresh(d.page, d.w);
  check(typeof count[0] === 'number' && count[1] > count[0], `qvDashboard.refresh() counts itself (refreshCount ${count[0]} -> ${count[1]})`);
  const routes = [...new Set(fetched.map((r) => decodeURIComponent(r.url.slice(apiBase.href.length))))].sort();
  figure(`one refresh fetched ${fetched.reduce((n, r) => n + r.bytes, 0)} bytes in ${fetched.length} requests: ${routes.join(' ')}`);

  const busy = await checkNumbersAndCharts(d.page, d.w, { minCompared: 30 });
  check(busy > 0, `the timeline holds the traffic (${busy} points with requests)`);

  // The false positive's triage row, and its exclusion through the safe reload.
  const triage = await api('waf/triage');
  const want = (triage.rows || []).find((r) => r.row.rule_id === '942100' && r.row.target === 'ARGS:q' &&
    r.row.site === 'shop' && r.row.location === 'shop-root');
  check(want && want.suggestion, 'waf/triage has the false positive (942100 on ARGS:q at shop shop-root) with a suggestion',
    want ? 'no suggestion' : 'no such row');
  const rows = await d.page.$$eval('tr[data-triage-key]', (trs) => trs.map((tr) => ({
    key: tr.getAttribute('data-triage-key'), rule: tr.getAttribute('data-rule'), target: tr.getAttribute('data-target'),
    site: tr.getAttribute('data-site'), location: tr.getAttribute('data-location'),
    apply: !!tr.querySelector('button[data-action="apply"]'),
  })));
  const byKey = new Map((triage.rows || []).map((r) => [r.row.key, r]));
  const wrongRows = rows.filter((r) => {
    const j = byKey.get(r.key);
    return !j || j.row.rule_id !== r.rule || j.row.target !== r.target || j.row.site !== r.site ||
      j.row.location !== r.location || r.apply !== !!j.suggestion;
  });
  check(rows.length > 0 && wrongRows.length === 0, `the ${rows.length} triage rows shown match waf/triage (rule, target, site, location, apply button)`,
    wrongRows.length ? `first wrong: ${JSON.stringify(wrongRows[0])}` : 'no rows');

  const key = want?.row.key;
  const tr = key && await d.page.$(`tr[data-triage-key="${key}"]`);
  const apply = tr && await tr.$('button[data-action="apply"]');
  if (!apply) {
    fail(`no apply button in tr[data-triage-key="${key}"]`);
  } else {
    const snapsBefore = (await api('config/snapshots')).count;
    const exclBefore = (await api('waf/exclusions')).exclusions || [];
    check((await siteStatus(need('QV_FP_PATH'))) === 403, 'before the exclusion nginx blocks the false positive (403)');
    const r = await act(d.page, d.w, apply);
    check(r.modal, 'Apply opens the confirmation as a modal dialog');
    check(r.closed, 'the confirmation closes once the action is done');
    const post = r.posts.find((p) => p.method === 'POST' && p.url === new URL('waf/exclusions', apiBase).href);
    check(post && JSON.parse(post.body || '{}').key === key, 'confirming posts the row key to waf/exclusions',
      JSON.stringify(r.posts));
    check(r.ok === 'true', 'the output reports the exclusion applied (data-ok="true")', `data-ok ${r.ok}: ${r.text.slice(0, 300)}`);
    check(Number(r.done) === Number(r.before || 0) + 1, `#qv-output data-done counts the action once (${r.before} -> ${r.done})`);
    figure(`apply output: ${r.text.replace(/\s+/g, ' ').trim().slice(0, 200)}`);
    const excl = (await api('waf/exclusions')).exclusions || [];
    const added = excl.filter((e) => e.rule_id === '942100' && e.target === 'ARGS:q');
    check(added.length === 1 && excl.length === exclBefore.length + 1,
      `waf/exclusions lists the new exclusion (id ${added[0]?.id}, 942100, ARGS:q, ${added[0]?.path})`, JSON.stringify(excl));
    const snapsAfter = (await api('config/snapshots')).count;
    check(snapsAfter === snapsBefore + 1, `the safe reload took one snapshot (${snapsBefore} -> ${snapsAfter})`);
    // After a reload the old worker answers beside the new one for a moment.
    let fp = 0;
    for (let i = 0; i < 25; i++) {
      fp = await siteStatus(need('QV_FP_PATH'));
      if (fp >= 200 && fp < 300) break;
      await sleep(200);
    }
    check(fp >= 200 && fp < 300, `the false positive now passes nginx (${fp})`);
    const attack = await siteStatus(need('QV_ATTACK_PATH'));
    check(attack === 403, `an attack on another parameter of the location is still blocked (${attack})`);
  }

  // Rollback offers the newest snapshot first.
  await refresh(d.page, d.w);
  const snaps = await api('config/snapshots');
  const newest = (snaps.snapshots || []).at(-1)?.name;
  const selected = await d.page.$eval('select[data-control="snapshot"]', (s) => ({ value: s.value, text: s.selectedOptions[0]?.textContent || '' }))
    .catch(() => null);
  check(newest && selected && (selected.value.includes(newest) || selected.text.includes(newest)),
    `the rollback choice defaults to the newest snapshot (${newest})`, JSON.stringify(selected));

  // A cancelled action sends nothing.
  const reload = await d.page.$('button[data-control="reload"]');
  const rollback = await d.page.$('button[data-control="rollback"]');
  check(!!reload && !!rollback, 'reload and rollback buttons present');
  if (reload) {
    const r = await act(d.page, d.w, reload, 'no');
    check(r.modal && r.posts.length === 0, 'Reload cancelled in its confirmation sends nothing', JSON.stringify(r.posts));
  }

  // nginx -t from the page.
  const test = await d.page.$('button[data-control="test"]');
  if (!test) {
    fail('no button[data-control="test"]');
  } else {
    const r = await act(d.page, d.w, test);
    check(r.posts.some((p) => p.method === 'POST' && p.url === new URL('config/test', apiBase).href),
      'Test posts to config/test', JSON.stringify(r.posts));
    check(r.ok === 'true' && /syntax is ok/.test(r.text), 'Test shows the nginx -t output ("syntax is ok")',
      `data-ok ${r.ok}: ${r.text.slice(0, 300)}`);
  }

  // Screenshots, light and dark, desktop and phone.
  await refresh(d.page, d.w);
  await d.page.evaluate(() => window.scrollTo(0, 0));
  await d.page.screenshot({ path: shot('desktop-light'), fullPage: true });
  const bgLight = await d.page.evaluate(() => getComputedStyle(document.body).backgroundColor);
  await d.page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: 'dark' }]);
  await checkSections(d.page, 'dark');
  await d.page.screenshot({ path: shot('desktop-dark'), fullPage: true });
  const bgDark = await d.page.evaluate(() => getComputedStyle(document.body).backgroundColor);
  check(bgLight !== bgDark, `dark mode changes the background (${bgLight} -> ${bgDark})`);
  await closePage(d);

  const p = await openPage('phone', phone);
  await load(p.page);
  await refresh(p.page, p.w);
  for (const scheme of ['light', 'dark']) {
    await p.page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: scheme }]);
    await p.page.evaluate(() => window.scrollTo(0, 0));
    // A phone widens its layout viewport to content that does not fit, so the
    // width is held against the phone's, and the first elements past it named.
    const w = await p.page.evaluate((vw) => {
      const past = (e) => e.getBoundingClientRect().right > vw + 1;
      const clipped = (e) => {  // inside a box that scrolls or clips sideways
        for (let a = e.parentElement; a && a !== document.body; a = a.parentElement) {
          if (['auto', 'scroll', 'hidden', 'clip'].includes(getComputedStyle(a).overflowX)) return true;
        }
        return false;
      };
      const name = (e) => `${e.closest('section[id]') ? '#' + e.closest('section[id]').id + ' ' : ''}${e.tagName.toLowerCase()}` +
        (e.id ? '#' + e.id : '') + (e.classList.length ? '.' + [...e.classList].join('.') : '') +
        ` "${e.textContent.trim().slice(0, 30)}"`;
      const first = [...document.body.querySelectorAll('*')]
        .filter((e) => past(e) && e.parentElement && !past(e.parentElement) && !clipped(e))
        .slice(0, 5).map((e) => `${name(e)} (right edge ${Math.round(e.getBoundingClientRect().right)} px)`);
      return { scroll: document.documentElement.scrollWidth, inner: window.innerWidth, first };
    }, phone.width);
    check(w.scroll <= phone.width + 1 && w.inner <= phone.width + 1,
      `no horizontal scroll at phone width (${scheme}: scrollWidth ${w.scroll}, innerWidth ${w.inner}, phone ${phone.width})`,
      `wider than the phone: ${w.first.join(', ')}`);
    await p.page.screenshot({ path: shot(`phone-${scheme}`), fullPage: true });
  }
  // What the page fetches on its own, between two automatic refreshes.
  await Promise.all(p.w.pending);
  const mark = p.w.responses.length;
  const n = await p.page.evaluate(() => window.qvDashboard.refreshCount);
  await p.page.waitForFunction((c) => window.qvDashboard.refreshCount > c, { timeout: 30000 }, n);
  await Promise.all(p.w.pending);
  const auto = p.w.responses.slice(mark).filter((r) => new URL(r.url).pathname.startsWith(apiBase.pathname));
  figure(`an automatic refresh fetched ${auto.reduce((k, r) => k + r.bytes, 0)} bytes in ${auto.length} requests: ${auto.map((r) => decodeURIComponent(r.url.slice(apiBase.href.length))).join(' ')}`);
  await closePage(p);
  figure(`screenshots in ${outDir}`);
}

// --- main ---------------------------------------------------------------------------------------
try {
  browser = await puppeteer.launch({
    executablePath: '/usr/bin/chromium', headless: true, acceptInsecureCerts: true, args: launchArgs,
  });
  figure(`browser ${await browser.version()}`);
  if (phase === 'empty') await emptyRun(); else await fullRun();
} catch (e) {
  fail(`stopped: ${e && e.stack ? e.stack.split('\n').slice(0, 3).join(' | ') : e}`);
} finally {
  // What every page asked for and showed, over the whole run.
  const urls = watchers.flatMap((w) => w.requests);
  const foreign = [...new Set(urls.filter((u) => !u.startsWith('data:') && new URL(u).hostname !== '127.0.0.1'))];
  check(urls.length > 0 && foreign.length === 0, `all ${urls.length} requests of the page go to 127.0.0.1`, foreign.slice(0, 10).join(' '));
  const problems = watchers.flatMap((w) => w.problems.map((p) => `${w.label}: ${p}`));
  check(problems.length === 0, 'no console error, page error, failed request or HTTP error', problems.slice(0, 10).join('; '));
  if (browser) await browser.close().catch(() => {});
}
process.exit(failures ? 1 : 0);
