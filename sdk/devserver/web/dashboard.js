// The dashboard of norve-devserver: the pairs it holds and the analysis of the one chosen,
// refreshed every second from the server's public endpoints. Every text that came from an agent
// is set as text (textContent), never parsed as markup.
"use strict";

(() => {
  const refreshMs = 1000;
  const pageSize = 100;
  const state = { selected: null, filter: "", shown: pageSize, pairs: [], timer: 0, busy: false };
  const $ = (id) => document.getElementById(id);

  function el(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = String(text);
    return node;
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

  function valueText(object) {
    if (!object) return "";
    return typeof object.value === "string" ? object.value : JSON.stringify(object.value);
  }

  async function getJSON(path) {
    // A server that stops answering must not stop the refreshes for good.
    const reply = await fetch(path, {
      headers: { Accept: "application/json" },
      cache: "no-store",
      signal: AbortSignal.timeout(5000),
    });
    const body = await reply.json().catch(() => null);
    if (!reply.ok) {
      const why = body && body.error ? body.error : "status " + reply.status;
      const error = new Error(why);
      error.status = reply.status;
      throw error;
    }
    return body;
  }

  function showError(text) {
    const box = $("error");
    box.hidden = !text;
    box.textContent = text || "";
    $("live").classList.toggle("stale", Boolean(text));
  }

  function statusBadge(status) {
    const known = ["Unanimous", "Agreed", "Contested"].includes(status);
    return el("span", "status" + (known ? " " + status : ""), status);
  }

  // Rows are kept per pair and updated in place, so that a refresh keeps focus, hover and
  // selection where they are; only a change of order moves them.
  const rowsByKey = new Map();

  function makeRow(key) {
    const row = el("tr");
    row.dataset.key = key;
    row.tabIndex = 0;
    for (const name of ["subject", "predicate", "number assertions", "number hide-narrow agent-count",
                        "status-cell", "number conflict", "hide-narrow when"])
      row.append(el("td", name));
    row.addEventListener("click", () => choose(row.pair));
    row.addEventListener("keydown", (event) => onRowKey(event, row));
    return row;
  }

  function setText(node, text) {
    if (node.textContent !== text) node.textContent = text;
  }

  function updateRow(row, pair) {
    row.pair = pair;
    const cells = row.cells;
    setText(cells[0], pair.subject);
    setText(cells[1], pair.predicate);
    setText(cells[2], String(pair.assertions));
    setText(cells[3], String(pair.agents));
    if (cells[4].textContent !== pair.status) cells[4].replaceChildren(statusBadge(pair.status));
    setText(cells[5], score(pair.conflict_score));
    setText(cells[6], ago(pair.updated_at));
    cells[6].title = new Date(pair.updated_at).toISOString();
    row.setAttribute("aria-selected", String(row.dataset.key === state.selected));
  }

  function renderPairs(listing) {
    state.pairs = listing.pairs;
    const body = $("pairs").tBodies[0];
    const wanted = [];
    for (const pair of listing.pairs) {
      const key = keyOf(pair);
      let row = rowsByKey.get(key);
      if (!row) rowsByKey.set(key, (row = makeRow(key)));
      updateRow(row, pair);
      wanted.push(row);
    }
    const keep = new Set(wanted);
    for (const [key, row] of rowsByKey) {
      if (!keep.has(row)) {
        row.remove();
        rowsByKey.delete(key);
      }
    }
    const current = Array.from(body.rows);
    if (current.length !== wanted.length || current.some((row, i) => row !== wanted[i])) {
      const focused = document.activeElement;
      body.append(...wanted);
      if (focused && keep.has(focused) && document.activeElement !== focused) focused.focus();
    }
    $("pairs-empty").hidden = listing.pairs.length > 0;
    setText($("pairs-empty"), state.filter
      ? "No pair matches this search."
      : "No assertions yet. Post one to /v1/assert and it shows here.");
    $("more").hidden = listing.next === null;
  }

  function onRowKey(event, row) {
    if (event.key === "Enter" || event.key === " ") {
      event.preventDefault();
      choose(row.pair);
    } else if (event.key === "ArrowDown" && row.nextElementSibling) {
      event.preventDefault();
      row.nextElementSibling.focus();
    } else if (event.key === "ArrowUp" && row.previousElementSibling) {
      event.preventDefault();
      row.previousElementSibling.focus();
    }
  }

  let shownAnalysis = "";

  function renderAnalysis(result) {
    // Drawn again only when it changed (the time it was computed aside).
    const text = JSON.stringify(Object.assign({}, result, { computed_at: 0 }));
    if (text === shownAnalysis) return;
    shownAnalysis = text;
    $("analysis-empty").hidden = true;
    $("analysis-body").hidden = false;
    $("a-subject").textContent = result.subject;
    $("a-predicate").textContent = result.predicate;
    $("a-status").replaceWith(Object.assign(statusBadge(result.status), { id: "a-status" }));
    $("a-conflict").textContent = score(result.conflict_score);
    $("a-candidates").textContent = String(result.candidates_count);
    const items = (result.claims || []).map((claim) => {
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
        el("span", "", claim.assertion_count + (claim.assertion_count === 1 ? " assertion" : " assertions") + type + " · representative "),
        el("code", "hash", claim.representative_hash),
      );
      const agents = el("ul", "agents");
      agents.setAttribute("aria-label", "supporting agents");
      for (const agent of claim.supporting_agents || []) {
        const item = el("li");
        const id = el("code", "", agent.agent_id.slice(0, 12) + "…");
        id.title = agent.agent_id;
        item.append(id, el("span", "", " trust " + score(agent.trust_score)));
        agents.append(item);
      }
      li.append(head, bar, meta, agents);
      return li;
    });
    $("claims").replaceChildren(...items);
    const listed = (result.claims || []).reduce((n, c) => n + c.assertion_count, 0);
    const more = $("a-more");
    more.hidden = listed >= result.candidates_count;
    more.textContent = "The reply lists the heaviest claims; shares and scores count all " +
      result.candidates_count + " assertions.";
  }

  function clearAnalysis(text) {
    shownAnalysis = "";
    $("analysis-body").hidden = true;
    $("analysis-empty").hidden = false;
    $("analysis-empty").textContent = text;
  }

  async function refresh() {
    if (state.busy) return;
    state.busy = true;
    try {
      const query = new URLSearchParams({ limit: String(state.shown) });
      if (state.filter) query.set("q", state.filter);
      const [listing, totals] = await Promise.all([getJSON("/v1/pairs?" + query), getJSON("/v1/stats")]);
      $("totals").textContent = totals.assertions + " assertions from " + totals.agents + " agents";
      renderPairs(listing);
      if (state.selected) {
        const [subject, predicate] = JSON.parse(state.selected);
        const ask = new URLSearchParams({ predicate, subject });
        try {
          renderAnalysis(await getJSON("/v1/skeptic?" + ask));
        } catch (error) {
          if (error.status === 404) clearAnalysis("That pair has no assertions.");
          else throw error;
        }
      }
      showError("");
    } catch (error) {
      showError("The server did not answer: " + error.message);
    } finally {
      state.busy = false;
    }
  }

  function choose(pair) {
    state.selected = keyOf(pair);
    for (const row of $("pairs").tBodies[0].rows)
      row.setAttribute("aria-selected", String(row.dataset.key === state.selected));
    refresh();
  }

  function start() {
    let typing = 0;
    $("filter").addEventListener("input", (event) => {
      clearTimeout(typing);
      typing = setTimeout(() => {
        state.filter = event.target.value.trim();
        state.shown = pageSize;
        refresh();
      }, 150);
    });
    $("more").addEventListener("click", () => {
      state.shown += pageSize;
      refresh();
    });
    refresh();
    state.timer = setInterval(refresh, refreshMs);
  }

  start();
})();
