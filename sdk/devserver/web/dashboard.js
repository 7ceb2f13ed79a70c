// The dashboard of norve-devserver: the pairs it holds, the analysis of the one chosen and the
// exchanges it answered, refreshed every second from the server's public endpoints. Every text
// that came from the server is set as text (textContent, or an attribute), never parsed as markup.
"use strict";

(() => {
  const refreshMs = 1000;
  const hiddenRefreshMs = 5000; // while the tab is not shown
  const fullEveryMs = 30000; // pairs, totals and analysis read again even with no assert logged
  const pageSize = 100; // pairs per "More pairs"
  const headMax = 500; // the most pairs one listing page may hold
  const catchUpPages = 4; // extra head pages per refresh when many pairs changed at once
  const requestsShown = 200;
  const requestsKept = 1000;
  const tokenKey = "norve-devserver.token";
  const $ = (id) => document.getElementById(id);
  const numbers = new Intl.NumberFormat("en-US");
  const count = (n) => numbers.format(n);
  const counted = (n, one, many) => count(n) + " " + (n === 1 ? one : many);

  function el(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = String(text);
    return node;
  }

  function setText(node, text) {
    if (node.textContent !== text) node.textContent = text;
  }

  const keyOf = (p) => JSON.stringify([p.subject, p.predicate]);
  const percent = (share) => (share * 100).toFixed(1) + "%";
  const score = (x) => Number(x).toFixed(2);

  function ago(millis) {
    const seconds = Math.max(0, Math.round((Date.now() - millis) / 1000));
    if (seconds < 60) return seconds + " s ago";
    if (seconds < 3600) return Math.floor(seconds / 60) + " min ago";
    if (seconds < 86400) return Math.floor(seconds / 3600) + " h ago";
    return new Date(millis).toLocaleDateString();
  }

  function clock(millis) {
    const d = new Date(millis);
    const two = (n) => String(n).padStart(2, "0");
    return two(d.getHours()) + ":" + two(d.getMinutes()) + ":" + two(d.getSeconds()) + "." +
      String(d.getMilliseconds()).padStart(3, "0");
  }

  function valueText(object) {
    if (!object) return "";
    return typeof object.value === "string" ? object.value : JSON.stringify(object.value);
  }

  // ---- The token (servers started with --auth-token-file) ----

  let memoryToken = "";
  function storedToken() {
    try {
      return sessionStorage.getItem(tokenKey) || "";
    } catch (_) {
      return memoryToken; // storage turned off: kept for this page only
    }
  }
  function storeToken(token) {
    memoryToken = token;
    try {
      if (token) sessionStorage.setItem(tokenKey, token);
      else sessionStorage.removeItem(tokenKey);
    } catch (_) {
      // memoryToken holds it
    }
  }

  class ServerError extends Error {
    constructor(message, status, code) {
      super(message);
      this.status = status;
      this.code = code;
    }
  }
  class Offline extends Error {}

  async function getJSON(path) {
    const headers = { Accept: "application/json" };
    const token = storedToken();
    if (token) headers.Authorization = "Bearer " + token;
    let reply;
    try {
      // A server that stops answering must not stop the refreshes for good.
      reply = await fetch(path, { headers, cache: "no-store", signal: AbortSignal.timeout(5000) });
    } catch (error) {
      if (error instanceof TypeError && token && !/^[\x21-\x7e]+$/.test(token))
        throw new ServerError("the token cannot be sent in a header", 401, "UNAUTHENTICATED");
      throw new Offline(error.message);
    }
    const body = await reply.json().catch(() => null);
    if (!reply.ok) {
      const why = body && typeof body.error === "string" && body.error ? body.error : "status " + reply.status;
      throw new ServerError(why, reply.status, body && typeof body.code === "string" ? body.code : "");
    }
    return body;
  }

  // ---- Announcements, errors and the server's state in the header ----

  let announced = "";
  function announce(text) {
    // The status region speaks only when what it says changes.
    if (text === announced) return;
    announced = text;
    $("announce").textContent = text;
  }

  function showError(text) {
    const box = $("error");
    if (box.textContent !== (text || "")) box.textContent = text || "";
    box.hidden = !text;
  }

  let connection = "connecting";
  function setConnection(now) {
    if (now === connection) return;
    const was = connection;
    connection = now;
    const live = $("live");
    live.classList.toggle("offline", now === "offline");
    live.classList.toggle("locked", now === "token");
    if (now === "live") {
      live.textContent = "Live";
      if (was === "offline") announce("The server is answering again.");
    } else if (now === "offline") {
      live.textContent = "Offline: the server is not answering";
      announce("The server is not answering.");
    } else if (now === "token") {
      live.textContent = "Waiting for a token";
      announce("The server asks for a token.");
    }
  }

  // ---- Copy buttons ----

  function copyLegacy(text) {
    const area = el("textarea", "offscreen");
    area.value = text;
    area.setAttribute("readonly", "");
    document.body.append(area);
    area.select();
    let ok = false;
    try {
      ok = document.execCommand("copy");
    } catch (_) {
      ok = false;
    }
    area.remove();
    return ok;
  }

  async function copy(text, button) {
    let ok = false;
    try {
      if (navigator.clipboard && window.isSecureContext) {
        await navigator.clipboard.writeText(text);
        ok = true;
      }
    } catch (_) {
      ok = false;
    }
    if (!ok) ok = copyLegacy(text);
    button.textContent = ok ? "Copied" : "Copy failed";
    button.classList.toggle("done", ok);
    button.classList.toggle("failed", !ok);
    announce(ok ? "Copied the agent id " + text.slice(0, 12) + "…" : "Copying failed; select the id by hand.");
    clearTimeout(button.resetTimer);
    button.resetTimer = setTimeout(() => {
      button.textContent = "Copy";
      button.classList.remove("done", "failed");
    }, 2500);
  }

  function agentId(id, focusKey, shown = 12) {
    const wrap = el("span", "agent-id");
    const code = el("code", "", id.length > shown + 2 ? id.slice(0, shown) + "…" : id);
    code.title = id;
    const button = el("button", "copy", "Copy");
    button.type = "button";
    button.dataset.agent = id;
    button.dataset.focusKey = focusKey;
    button.setAttribute("aria-label", "Copy the agent id " + id);
    button.addEventListener("click", () => copy(id, button));
    wrap.append(code, button);
    return wrap;
  }

  // ---- The pairs: a listing paged with "next", folded by pair ----

  const list = {
    filter: "",
    sort: "recent",
    pairs: new Map(), // key -> the newest figures seen of that pair
    next: undefined, // the listing's cursor for "More pairs": undefined before the first page
    rank: 0, // orders pairs that changed in the same millisecond as the server listed them
    low: 0,
    wanted: pageSize, // how many pairs the user asked for: the first page and each "More pairs"
    loadingMore: false,
    generation: 0, // bumped by a new search: replies to an older one are dropped
  };

  function merge(pair, front) {
    const key = keyOf(pair);
    const had = list.pairs.get(key);
    if (had && pair.updated_at < had.updated_at) return;
    if (had && had.updated_at === pair.updated_at) pair.rank = had.rank;
    else pair.rank = front ? ++list.rank : --list.low;
    list.pairs.set(key, pair);
  }

  function newestKnown() {
    let newest = -Infinity;
    for (const p of list.pairs.values()) newest = Math.max(newest, p.updated_at);
    return newest;
  }

  function pairsQuery(limit, cursor) {
    const query = new URLSearchParams({ limit: String(limit) });
    if (cursor) query.set("cursor", cursor);
    if (list.filter) query.set("q", list.filter);
    return "/v1/pairs?" + query;
  }

  async function refreshPairs() {
    const generation = list.generation;
    const watermark = newestKnown();
    // The head of the listing holds every pair that changed lately. A pair further down is not
    // asked for again: a new assertion moves it up into the head (only its agents' trust, moved
    // by their assertions elsewhere, can shift its figures where it stands).
    let page = await getJSON(pairsQuery(pageSize));
    if (generation !== list.generation) return;
    const fresh = list.next === undefined;
    if (fresh) list.next = page.next;
    const pages = [page];
    // More pairs changed since the last refresh than one page holds: read on until the pairs
    // already known are reached, so none of the changed ones is left out.
    for (let extra = 0; !fresh && extra < catchUpPages && page.next && page.pairs.length &&
         page.pairs[page.pairs.length - 1].updated_at > watermark; ++extra) {
      page = await getJSON(pairsQuery(headMax, page.next));
      if (generation !== list.generation) return;
      pages.push(page);
    }
    for (let i = pages.length - 1; i >= 0; --i)
      for (let j = pages[i].pairs.length - 1; j >= 0; --j) merge(pages[i].pairs[j], true);
    // New pairs pouring in (a load test, say) would grow the page without end: past a bound, the
    // list is read again from the top, as many pairs as were asked for, with a cursor of its own.
    if (list.pairs.size > list.wanted + 2 * headMax) await relist(generation);
  }

  async function relist(generation) {
    const pairs = [];
    let cursor = null;
    do {
      const page = await getJSON(pairsQuery(Math.min(headMax, list.wanted - pairs.length), cursor));
      if (generation !== list.generation) return;
      pairs.push(...page.pairs);
      cursor = page.next;
    } while (cursor && pairs.length < list.wanted);
    list.pairs.clear();
    list.rank = list.low = 0;
    for (const pair of pairs) merge(pair, false);
    list.next = cursor;
  }

  async function loadMore() {
    if (list.loadingMore || !list.next) return;
    const generation = list.generation;
    list.loadingMore = true;
    $("more").disabled = true;
    setText($("pairs-count"), "Loading more pairs…");
    try {
      const page = await getJSON(pairsQuery(pageSize, list.next));
      if (generation !== list.generation) return;
      for (const pair of page.pairs) merge(pair, false);
      list.next = page.next;
      list.wanted += pageSize;
      renderPairs();
      announce("Loaded " + counted(page.pairs.length, "more pair", "more pairs") + ".");
    } catch (error) {
      failed(error, "More pairs could not be loaded: ");
    } finally {
      list.loadingMore = false;
      $("more").disabled = false;
      renderCount();
    }
  }

  function sortedPairs() {
    const pairs = Array.from(list.pairs.values());
    const recent = (a, b) => b.updated_at - a.updated_at || b.rank - a.rank;
    if (list.sort === "contested")
      pairs.sort((a, b) => b.conflict_score - a.conflict_score || recent(a, b));
    else pairs.sort(recent);
    return pairs;
  }

  // Rows are kept per pair and updated in place, so that a refresh keeps focus, hover and
  // selection where they are; only a change of order moves them. The list is a grid: one cell
  // takes Tab (roving tabindex), arrows move between cells, Enter or Space chooses the row.
  const rowsByKey = new Map();
  let activeCell = { key: "", column: 0 };
  const columns = ["subject", "predicate", "number assertions", "number hide-narrow agent-count",
                   "status-cell", "number conflict", "hide-narrow when"];

  function makeRow(key) {
    const row = el("tr");
    row.dataset.key = key;
    for (const name of columns) {
      const cell = el("td", name);
      cell.tabIndex = -1;
      row.append(cell);
    }
    row.addEventListener("click", (event) => {
      const cell = event.target.closest("td");
      focusCell(row, cell ? cell.cellIndex : 0, false);
      choose(row.pair, true);
    });
    return row;
  }

  function statusBadge(status) {
    const known = ["Unanimous", "Agreed", "Contested"].includes(status);
    return el("span", "status" + (known ? " " + status : ""), status);
  }

  function updateRow(row, pair) {
    if (row.pair !== pair) {
      row.pair = pair;
      const cells = row.cells;
      setText(cells[0], pair.subject);
      setText(cells[1], pair.predicate);
      setText(cells[2], count(pair.assertions));
      cells[2].dataset.unit = pair.assertions === 1 ? " assertion" : " assertions";
      setText(cells[3], count(pair.agents));
      if (cells[4].textContent !== pair.status) cells[4].replaceChildren(statusBadge(pair.status));
      setText(cells[5], score(pair.conflict_score));
      cells[6].title = new Date(pair.updated_at).toISOString();
    }
    setText(row.cells[6], ago(pair.updated_at));
    const selected = String(row.dataset.key === selectedKey());
    if (row.getAttribute("aria-selected") !== selected) row.setAttribute("aria-selected", selected);
  }

  function focusCell(row, column, move) {
    const old = rowsByKey.get(activeCell.key);
    if (old && old.cells[activeCell.column]) old.cells[activeCell.column].tabIndex = -1;
    activeCell = { key: row.dataset.key, column };
    const cell = row.cells[column];
    cell.tabIndex = 0;
    if (move) cell.focus();
  }

  function onGridKey(event) {
    const cell = event.target.closest("td");
    if (!cell) return;
    const row = cell.parentElement;
    const rows = row.parentElement.rows;
    let r = row.sectionRowIndex;
    let c = cell.cellIndex;
    const last = rows.length - 1;
    const visible = (i) => rows[r].cells[i] && rows[r].cells[i].offsetParent !== null;
    switch (event.key) {
      case "Enter":
      case " ":
        event.preventDefault();
        choose(row.pair, true);
        return;
      case "ArrowDown": r = Math.min(last, r + 1); break;
      case "ArrowUp": r = Math.max(0, r - 1); break;
      case "PageDown": r = Math.min(last, r + 10); break;
      case "PageUp": r = Math.max(0, r - 10); break;
      case "ArrowRight": do ++c; while (c < columns.length && !visible(c)); break;
      case "ArrowLeft": do --c; while (c >= 0 && !visible(c)); break;
      case "Home": if (event.ctrlKey) r = 0; c = 0; break;
      case "End":
        if (event.ctrlKey) r = last;
        c = columns.length - 1;
        while (c > 0 && !visible(c)) --c;
        break;
      default: return;
    }
    event.preventDefault();
    if (c < 0 || c >= columns.length) return;
    focusCell(rows[r], c, true);
  }

  function renderPairs() {
    const body = $("pairs").tBodies[0];
    const pairs = sortedPairs();
    const wanted = [];
    for (const pair of pairs) {
      const key = keyOf(pair);
      let row = rowsByKey.get(key);
      if (!row) rowsByKey.set(key, (row = makeRow(key)));
      updateRow(row, pair);
      wanted.push(row);
    }
    for (const [key, row] of rowsByKey) {
      if (!list.pairs.has(key)) {
        row.remove();
        rowsByKey.delete(key);
      }
    }
    // Move only the rows out of place; the focused one keeps its focus.
    const focused = document.activeElement;
    let at = body.firstElementChild;
    for (const row of wanted) {
      if (row === at) at = at.nextElementSibling;
      else body.insertBefore(row, at);
    }
    if (focused && body.contains(focused) && document.activeElement !== focused) focused.focus();
    // One cell always takes Tab: the last one used while its pair is listed (a new search makes
    // its row again), else the first.
    const activeRow = rowsByKey.get(activeCell.key);
    if (activeRow) activeRow.cells[activeCell.column].tabIndex = 0;
    else if (wanted.length) focusCell(wanted[0], 0, false);
    const none = wanted.length === 0;
    $("pairs").hidden = none;
    $("pairs-empty").hidden = !none || list.next === undefined;
    setText($("pairs-empty"), list.filter
      ? "No pair matches this search."
      : "No assertions yet. Post one to /v1/assert and it shows here.");
    $("more").hidden = !list.next;
    renderCaption();
    renderCount();
  }

  function renderCaption() {
    const n = list.pairs.size;
    const text = list.sort === "contested"
      ? "Most contested first (highest conflict score) among the " + counted(n, "pair", "pairs") +
        " loaded so far: the server lists pairs by last change, so More pairs may bring others in."
      : "Newest change first; choose a pair to see its analysis.";
    setText($("pairs-caption"), text);
    $("col-when").setAttribute("aria-sort", list.sort === "recent" ? "descending" : "none");
    $("col-conflict").setAttribute("aria-sort", list.sort === "contested" ? "descending" : "none");
  }

  function renderCount() {
    if (list.loadingMore) return;
    const n = list.pairs.size;
    setText($("pairs-count"), n === 0 ? "" : list.next
      ? counted(n, "pair", "pairs") + " loaded; more follow."
      : "All " + counted(n, "pair", "pairs") + " loaded.");
  }

  function resetPairs() {
    list.generation++;
    list.pairs.clear();
    list.next = undefined;
    list.wanted = pageSize;
    renderPairs();
  }

  // ---- The chosen pair: in the address (#pair=SUBJECT/PREDICATE), so links and reloads keep it ----

  let selected = null; // { subject, predicate } or null
  const selectedKey = () => (selected ? keyOf(selected) : "");

  function readHash() {
    const fields = {};
    for (const part of location.hash.replace(/^#/, "").split("&")) {
      const at = part.indexOf("=");
      if (at > 0) fields[part.slice(0, at)] = part.slice(at + 1);
    }
    let pair = null;
    let bad = false;
    if (fields.pair !== undefined) {
      const slash = fields.pair.indexOf("/");
      try {
        if (slash < 0) throw new URIError("no slash");
        pair = { subject: decodeURIComponent(fields.pair.slice(0, slash)),
                 predicate: decodeURIComponent(fields.pair.slice(slash + 1)) };
      } catch (_) {
        bad = true;
      }
    }
    return { pair, bad, sort: fields.sort === "contested" ? "contested" : "recent" };
  }

  function hashFor(pair, sort) {
    const parts = [];
    if (pair) parts.push("pair=" + encodeURIComponent(pair.subject) + "/" + encodeURIComponent(pair.predicate));
    if (sort !== "recent") parts.push("sort=" + sort);
    return parts.length ? "#" + parts.join("&") : "";
  }

  function applyHash() {
    const wanted = readHash();
    if (wanted.sort !== list.sort) {
      list.sort = wanted.sort;
      $("sort").value = list.sort;
      renderPairs();
    }
    const key = wanted.pair ? keyOf(wanted.pair) : "";
    if (key !== selectedKey()) {
      selected = wanted.pair;
      shownAnalysis = "";
      if (selected) {
        $("analysis-empty").textContent = "Loading the analysis…";
      } else {
        clearAnalysis(wanted.bad ? "The address names no pair that can be read; choose one from the list."
                                 : "Choose a pair to see its claims.");
      }
      for (const row of rowsByKey.values()) updateRow(row, row.pair);
      if (selected) refreshAnalysis().catch(failed);
    }
  }

  function choose(pair, byUser) {
    const hash = hashFor(pair, list.sort);
    // A new entry in the history, so the back button returns to the pair before.
    if (location.hash !== hash) location.hash = hash;
    else applyHash();
    if (byUser && window.matchMedia("(max-width: 800px)").matches)
      $("analysis").scrollIntoView({ block: "start" });
  }

  // ---- The analysis of the chosen pair ----

  let shownAnalysis = "";
  let shownSummary = "";
  let spokenAt = 0;
  let speakLater = 0;

  // A pair under a stream of assertions changes every second; its updates are spoken at most
  // once in 5 s (the latest one), so that a screen reader is not flooded.
  function announceUpdate(text) {
    clearTimeout(speakLater);
    const wait = spokenAt + 5000 - Date.now();
    const speak = () => {
      spokenAt = Date.now();
      announce(text);
    };
    if (wait <= 0) speak();
    else speakLater = setTimeout(speak, wait);
  }

  function renderAnalysis(result) {
    // Drawn again only when it changed (the time it was computed aside).
    const text = JSON.stringify(Object.assign({}, result, { computed_at: 0 }));
    if (text === shownAnalysis) return;
    const samePair = shownAnalysis !== "" && shownSummary.startsWith(keyOf(result) + "|");
    shownAnalysis = text;
    $("analysis-empty").hidden = true;
    $("analysis-body").hidden = false;
    setText($("a-subject"), result.subject);
    setText($("a-predicate"), result.predicate);
    $("a-status").replaceWith(Object.assign(statusBadge(result.status), { id: "a-status" }));
    setText($("a-conflict"), score(result.conflict_score));
    setText($("a-candidates"), count(result.candidates_count));
    const focusKey = document.activeElement && document.activeElement.dataset
      ? document.activeElement.dataset.focusKey : undefined;
    const items = (result.claims || []).map((claim, index) => {
      const li = el("li", "claim");
      const head = el("div", "claim-head");
      head.append(el("span", "value", valueText(claim.value)), el("span", "share", percent(claim.weight_share)));
      const bar = el("div", "bar");
      bar.setAttribute("role", "img");
      bar.setAttribute("aria-label", "weight share " + percent(claim.weight_share));
      const fill = el("span");
      fill.style.width = Math.max(0, Math.min(100, claim.weight_share * 100)) + "%";
      bar.append(fill);
      const meta = el("p", "meta");
      const type = claim.value && claim.value.type !== "Text" ? " · type " + claim.value.type : "";
      meta.append(
        el("span", "", counted(claim.assertion_count, "assertion", "assertions") + type + " · representative "),
        el("code", "hash", claim.representative_hash),
      );
      const agents = el("ul", "agents");
      agents.setAttribute("aria-label", "supporting agents");
      for (const agent of claim.supporting_agents || []) {
        const item = el("li");
        item.append(agentId(agent.agent_id, "claim" + index + ":" + agent.agent_id),
                    el("span", "trust", "trust " + score(agent.trust_score)));
        agents.append(item);
      }
      li.append(head, bar, meta, agents);
      return li;
    });
    $("claims").replaceChildren(...items);
    if (focusKey) {
      const again = Array.from($("claims").querySelectorAll("button.copy")).find((b) => b.dataset.focusKey === focusKey);
      if (again) again.focus();
    }
    const listed = (result.claims || []).reduce((n, c) => n + c.assertion_count, 0);
    const more = $("a-more");
    more.hidden = listed >= result.candidates_count;
    more.textContent = "The reply lists the heaviest claims; shares and scores count all " +
      counted(result.candidates_count, "assertion", "assertions") + ".";
    // Say what changed, not the whole panel again.
    const summary = keyOf(result) + "|" + result.status + "|" + score(result.conflict_score) + "|" +
      result.candidates_count + "|" + (result.claims || []).length;
    if (summary !== shownSummary) {
      const what = result.status + ", conflict " + score(result.conflict_score) + ", " +
        counted((result.claims || []).length, "claim", "claims") + " from " +
        counted(result.candidates_count, "assertion", "assertions");
      if (samePair) {
        announceUpdate("Analysis updated: " + what + ".");
      } else {
        clearTimeout(speakLater);
        spokenAt = Date.now();
        announce("Analysis of " + result.subject + " · " + result.predicate + ": " + what + ".");
      }
      shownSummary = summary;
    }
  }

  function clearAnalysis(text) {
    shownAnalysis = "";
    shownSummary = "";
    clearTimeout(speakLater);
    $("analysis-body").hidden = true;
    $("analysis-empty").hidden = false;
    setText($("analysis-empty"), text);
  }

  async function refreshAnalysis() {
    if (!selected) return;
    const asked = selectedKey();
    const query = new URLSearchParams({ predicate: selected.predicate, subject: selected.subject });
    try {
      const result = await getJSON("/v1/skeptic?" + query);
      if (asked === selectedKey()) renderAnalysis(result);
    } catch (error) {
      if (!(error instanceof ServerError) || error.status !== 404) throw error;
      if (asked === selectedKey()) clearAnalysis("That pair has no assertions.");
    }
  }

  // ---- Recent requests (GET /v1/requests?since=LAST) ----

  const log = { last: 0, entries: [], missing: false }; // entries: newest first

  function requestRow(entry) {
    const row = el("tr", entry.status >= 400 ? "refused" : "");
    const time = el("td", "time");
    const at = clock(entry.time);
    time.append(document.createTextNode(at.slice(0, 8)), el("span", "ms", at.slice(8)));
    time.title = new Date(entry.time).toISOString();
    const what = el("td", "what");
    what.append(el("span", "method", entry.method), document.createTextNode(" "), el("span", "path", entry.path));
    const status = el("td", "code");
    status.append(el("span", "status-code", String(entry.status)));
    if (entry.code) status.append(document.createTextNode(" "), el("span", "refusal", entry.code));
    const agent = el("td", "agent");
    if (entry.agent) agent.append(agentId(entry.agent, "request" + entry.id, 8));
    else agent.append(el("span", "hint", "none"));
    row.append(time, what, status, agent);
    return row;
  }

  const ownRead = (e) => (e.method === "GET" || e.method === "HEAD") && e.status < 400 && !e.agent;
  const requestRows = new Map(); // id -> row

  function renderRequests() {
    const hide = $("hide-reads").checked;
    const shown = [];
    for (const entry of log.entries) {
      if (hide && ownRead(entry)) continue;
      shown.push(entry);
      if (shown.length === requestsShown) break;
    }
    const body = $("requests").tBodies[0];
    const keep = new Set(shown.map((e) => e.id));
    for (const [id, row] of requestRows) {
      if (!keep.has(id)) {
        row.remove();
        requestRows.delete(id);
      }
    }
    let at = body.firstElementChild;
    for (const entry of shown) {
      let row = requestRows.get(entry.id);
      if (!row) requestRows.set(entry.id, (row = requestRow(entry)));
      if (row === at) at = at.nextElementSibling;
      else body.insertBefore(row, at);
    }
    $("requests").hidden = shown.length === 0;
    $("requests-empty").hidden = shown.length > 0;
    setText($("requests-empty"), log.entries.length ? "Only reads without an agent id so far." : "No requests yet.");
  }

  // Reads the exchanges answered since the last look; whether the store may have changed since
  // then: an assert was answered (a POST, whatever its status), the log started over, or more
  // came than one reply holds.
  async function refreshRequests() {
    if (log.missing) return true;
    let reply;
    try {
      reply = await getJSON("/v1/requests?since=" + log.last);
    } catch (error) {
      if (!(error instanceof ServerError) || error.status !== 404) throw error;
      log.missing = true; // a server from before the request log
      $("requests").hidden = true;
      $("requests-empty").hidden = false;
      setText($("requests-empty"), "This server keeps no request log.");
      return true;
    }
    const restarted = reply.last < log.last;
    if (restarted) {
      // A server started again counts from 1: what it sends is all it has.
      log.entries = [];
      requestRows.forEach((row) => row.remove());
      requestRows.clear();
    }
    const fresh = reply.requests.filter((e) => e.id > (restarted ? 0 : log.last));
    log.last = reply.last;
    const changed = restarted || fresh.length >= requestsShown || fresh.some((e) => e.method === "POST");
    if (fresh.length || !log.entries.length) {
      log.entries = fresh.concat(log.entries).slice(0, requestsKept);
      renderRequests();
    }
    return changed;
  }

  // ---- One refresh a second ----

  let lastTotals = null;
  let waitingForToken = false;

  function failed(error, prefix) {
    if (error instanceof Offline) {
      setConnection("offline");
      showError("");
    } else if (error instanceof ServerError && error.status === 401 && error.code === "UNAUTHENTICATED") {
      askForToken(storedToken() !== "");
    } else {
      setConnection("live");
      showError((prefix || "The server did not answer: ") + error.message);
    }
  }

  // The store changes only by asserts, and each one answered is in the request log: while the
  // log shows none, the pairs, totals and analysis are not asked for again (but for a look every
  // 30 s), so an idle page costs one small reply a second and adds nothing to the log itself.
  let fullAt = 0;
  let stale = true;
  async function refresh() {
    const changed = await refreshRequests();
    if (!changed && !stale && list.next !== undefined && Date.now() - fullAt < fullEveryMs) {
      renderPairs(); // the "s ago" texts
      setConnection("live");
      showError("");
      return;
    }
    stale = true;
    const totals = await getJSON("/v1/stats");
    if (lastTotals && totals.assertions < lastTotals.assertions) resetPairs(); // a new server
    lastTotals = totals;
    setText($("totals"), counted(totals.assertions, "assertion", "assertions") + " from " +
      counted(totals.agents, "agent", "agents"));
    await refreshPairs();
    renderPairs();
    await refreshAnalysis();
    stale = false;
    fullAt = Date.now();
    setConnection("live");
    showError("");
  }

  let timer = 0;
  let busy = false;
  let again = false;
  // One refresh at a time: a tick asked for meanwhile (a new search) runs as soon as it ends.
  async function tick() {
    clearTimeout(timer);
    if (waitingForToken) return;
    if (busy) {
      again = true;
      return;
    }
    busy = true;
    try {
      await refresh();
    } catch (error) {
      failed(error);
    } finally {
      busy = false;
    }
    if (again && !waitingForToken) {
      again = false;
      tick();
      return;
    }
    if (!waitingForToken) timer = setTimeout(tick, document.hidden ? hiddenRefreshMs : refreshMs);
  }

  function askForToken(refused) {
    if (refused) storeToken("");
    waitingForToken = true;
    clearTimeout(timer);
    setConnection("token");
    showError("");
    const form = $("token-form");
    const wasHidden = form.hidden;
    form.hidden = false;
    $("token-error").hidden = !refused;
    setText($("token-error"), refused ? "The server did not take that token; try again." : "");
    if (wasHidden || refused) $("token").focus();
  }

  function start() {
    let typing = 0;
    $("filter").addEventListener("input", (event) => {
      clearTimeout(typing);
      typing = setTimeout(() => {
        const filter = event.target.value.trim();
        if (filter === list.filter) return;
        list.filter = filter;
        resetPairs();
        tick();
      }, 150);
    });
    $("sort").addEventListener("change", (event) => {
      list.sort = event.target.value === "contested" ? "contested" : "recent";
      // The order is part of the address too, but not a step to go back to.
      history.replaceState(null, "", location.pathname + location.search + hashFor(selected, list.sort));
      renderPairs();
    });
    $("more").addEventListener("click", loadMore);
    $("hide-reads").addEventListener("change", renderRequests);
    $("pairs").tBodies[0].addEventListener("keydown", onGridKey);
    $("token-form").addEventListener("submit", (event) => {
      event.preventDefault();
      const token = $("token").value.trim();
      if (!token) return;
      storeToken(token);
      $("token").value = "";
      $("token-form").hidden = true;
      waitingForToken = false;
      connection = "connecting";
      tick();
    });
    window.addEventListener("hashchange", applyHash);
    document.addEventListener("visibilitychange", () => {
      if (!document.hidden) tick();
    });
    applyHash();
    renderPairs();
    renderRequests();
    tick();
  }

  start();
})();
