// SPDX-License-Identifier: GPL-3.0-or-later
// The page of vaskol-index serve: each view fetches its JSON from /api/ and builds its part of
// the document through el() and svgEl() alone, which put every value in as a text node or an
// attribute value, never as markup. Links are made of row ids, numbers, hexadecimal digests and
// the names of identifiers, and of a search's words through URLSearchParams.
"use strict";

const SVG_NS = "http://www.w3.org/2000/svg";

// An element with attributes and children; a child that is a string becomes a text node.
function el(tag, attributes, ...children) {
  return fill(document.createElement(tag), attributes, children);
}

function svgEl(tag, attributes, ...children) {
  return fill(document.createElementNS(SVG_NS, tag), attributes, children);
}

function fill(node, attributes, children) {
  for (const [key, value] of Object.entries(attributes || {})) {
    if (value !== null && value !== undefined) node.setAttribute(key, String(value));
  }
  for (const child of children.flat(Infinity)) {
    if (child === null || child === undefined) continue;
    node.append(typeof child === "string" ? document.createTextNode(child) : child);
  }
  return node;
}

// A name as the index holds it, {"text": ...} or {"bytes": base64}, as text to show: bytes that
// are not UTF-8, and control characters, as \xNN escapes; `escaped` says whether any was made.
function shownName(name) {
  if (name === null || name === undefined) return { text: "", escaped: false };
  let text = "";
  let escaped = false;
  const hex = (code) => "\\x" + code.toString(16).padStart(2, "0");
  if ("bytes" in name) {
    const bytes = Uint8Array.from(atob(name.bytes), (c) => c.charCodeAt(0));
    const decoder = new TextDecoder("utf-8", { fatal: true });
    for (let i = 0; i < bytes.length; ) {
      let taken = 0;
      for (const length of [1, 2, 3, 4]) {
        if (i + length > bytes.length) break;
        try {
          const piece = decoder.decode(bytes.subarray(i, i + length));
          if (bytes[i] >= 0x20 && bytes[i] !== 0x7f) {
            text += piece;
            taken = length;
          }
          break;
        } catch (e) {
          continue;
        }
      }
      if (taken === 0) {
        text += hex(bytes[i]);
        escaped = true;
        taken = 1;
      }
      i += taken;
    }
    return { text, escaped };
  }
  for (const c of name.text) {
    const code = c.codePointAt(0);
    if (code < 0x20 || code === 0x7f) {
      text += hex(code);
      escaped = true;
    } else {
      text += c;
    }
  }
  return { text, escaped };
}

// A name as a span, marked when escapes were made.
function nameNode(name) {
  const shown = shownName(name);
  return el("span", { class: shown.escaped ? "name escaped" : "name",
    title: shown.escaped ? "bytes that are not UTF-8 shown as \\x escapes" : null }, shown.text);
}

function link(href, ...children) {
  return el("a", { href }, ...children);
}

function fileHref(id, member) {
  const base = "/file/" + Number(id);
  return member ? base + "/member/" + Number(member) : base;
}

function hexOnly(text) {
  return /^[0-9a-f]+$/.test(text) ? text : "";
}

function digestHref(hex) {
  return "/digest/" + hexOnly(hex);
}

function digestNode(hex) {
  return hex ? link(digestHref(hex), el("span", { class: "digest" }, hexOnly(hex))) : "";
}

// The identifiers that search looks up, as the server names them.
const IDENTIFIERS = { imphash: "imphash", rich: "Rich hash", authentihash: "authentihash" };

function identifierHref(kind, hex) {
  return kind in IDENTIFIERS ? "/identifier/" + kind + "/" + hexOnly(hex) : "/";
}

function identifierNode(kind, hex) {
  return hex ? link(identifierHref(kind, hex), el("span", { class: "digest" }, hexOnly(hex))) : "none";
}

function similarHref(id, member) {
  return "/similar/" + Number(id) + (member ? "/member/" + Number(member) : "");
}

function numberCell(value) {
  return el("td", { class: "number" }, value === null || value === undefined ? "" : String(value));
}

function table(headings, rows) {
  return el("table", {}, headings.length ? el("thead", {}, el("tr", {},
    headings.map((h) => el("th", {}, h)))) : null, el("tbody", {}, rows));
}

// How common a digest is, as the map's colour: unique (one file), 2, 3 to 10, 11 to 100, more.
function rarityClass(holders) {
  if (!holders) return "r0";
  if (holders === 1) return "r1";
  if (holders === 2) return "r2";
  if (holders <= 10) return "r3";
  if (holders <= 100) return "r4";
  return "r5";
}

function legend(cap) {
  const items = [["r1", "in this file alone"], ["r2", "2 files"], ["r3", "3 to 10"],
    ["r4", "11 to 100"], ["r5", "more than 100 (counted up to " + cap + ")"],
    ["r0", "no digest"]];
  return el("div", { class: "legend" },
    items.map(([k, text]) => el("span", {}, el("span", { class: "swatch " + k }), text)));
}

// Fetches the JSON of `path`; throws with the server's message for an answer that is not 200.
async function api(path) {
  const response = await fetch(path, { headers: { Accept: "application/json" } });
  const body = await response.json().catch(() => ({}));
  if (!response.ok) throw new Error(body.error || response.status + " " + response.statusText);
  return body;
}

function pager(data, render) {
  const pages = Math.max(1, Math.ceil(data.total / data.size));
  const target = (page) => {
    const query = new URLSearchParams(location.search);
    query.set("page", String(page));
    return location.pathname + "?" + query.toString();
  };
  return el("div", { class: "pager" },
    data.page > 0 ? link(target(data.page - 1), "Previous") : null,
    el("span", {}, "page " + (data.page + 1) + " of " + pages + " (" + data.total + " in all)"),
    data.page + 1 < pages ? link(target(data.page + 1), "Next") : null, render || null);
}

function filesTable(data) {
  return [pager(data), table(["Path", "Size", "MD5", "Format", "Members"], data.files.map((f) =>
    el("tr", { "data-id": f.id }, el("td", {}, link(fileHref(f.id), nameNode(f.path))),
      numberCell(f.size), el("td", {}, digestNode(f.md5)), el("td", {}, f.format || ""),
      numberCell(f.members))))];
}

function holdersTable(data) {
  return [pager(data), table(["Path", "Member", "Section"], data.holders.map((h) =>
    el("tr", {}, el("td", {}, link(fileHref(h.file), nameNode(h.path))),
      el("td", {}, h.member ? link(fileHref(h.file, h.member_number), h.member.path, " ",
        nameNode(h.member.name)) : ""),
      el("td", {}, h.section ? ["[" + h.section.index + "] ", nameNode(h.section.name)] : ""))))];
}

// The map of a file's or member's sections, drawn at their offsets in [base, base + size) and
// coloured by how many files hold each digest; the sections whose number is in `marked` are
// outlined. Each section links to its digest's holders.
function sectionMap(sections, base, size, marked) {
  const width = 1000;
  const height = 80;
  const span = Math.max(size, 1);
  const svg = svgEl("svg", { class: "map", viewBox: "0 0 " + width + " " + (height + 14),
    role: "img", "aria-label": "sections at their offsets" });
  svg.append(svgEl("rect", { class: "unit", x: 0, y: 0, width, height }));
  for (const s of sections) {
    if (s.start === null || s.length === 0) continue;
    const x = Math.min(width, ((s.start - base) / span) * width);
    const w = Math.max(1, Math.min(width - x, (s.length / span) * width));
    const shown = shownName(s.name).text;
    const entropy = s.entropy === null ? null : s.entropy.toFixed(2);
    const rect = svgEl("rect", {
      class: "section " + rarityClass(s.holders) + (marked && marked.has(s.number) ? " shared" : ""),
      x: x.toFixed(2), y: 4, width: w.toFixed(2), height: height - 8, "data-number": s.number },
    svgEl("title", {}, shown + ": " + s.length + " bytes at " + s.start + ", " +
      (s.holders ? s.holders + (s.holders === 1 ? " file holds" : " files hold") +
        " its digest" : "no digest") +
      (entropy === null ? "" : ", entropy " + entropy + " bits a byte")));
    // A wide section's label runs across it, its entropy beneath; a narrow one's up it, cut to
    // the map's height.
    const across = w > 40;
    const lx = across ? x + 2 : x + w / 2 + 3;
    const ly = across ? height / 2 + 4 : height - 6;
    const label = svgEl("text", { x: lx.toFixed(2), y: ly.toFixed(2),
      transform: across ? null : "rotate(-90 " + lx.toFixed(2) + " " + ly.toFixed(2) + ")" },
    across ? shown.slice(0, Math.floor(w / 6)) : w < 9 ? "" :
      entropy === null ? shown.slice(0, 10) : shown.slice(0, 7) + " " + entropy);
    const parts = [rect, label];
    if (entropy !== null && w > 24) {
      parts.push(svgEl("text", { class: "entropy", x: (x + w - 2).toFixed(2), y: height - 10,
        "text-anchor": "end" }, entropy));
    }
    if (s.md5) {
      svg.append(svgEl("a", { href: digestHref(s.md5) }, ...parts));
    } else {
      svg.append(...parts);
    }
  }
  svg.append(svgEl("text", { x: 0, y: height + 12 }, String(base)),
    svgEl("text", { x: width - 80, y: height + 12 }, String(base + size)));
  return svg;
}

function unitBase(data) {
  return data.member ? [data.member.start, data.member.length] : [0, data.size];
}

function sectionsTable(data) {
  return table(["#", "Index", "Name", "Start", "Length", "MD5", "Files with it", "Entropy"],
    data.sections.map((s) => el("tr", { "data-number": s.number },
      numberCell(s.number), numberCell(s.index), el("td", {}, nameNode(s.name)),
      numberCell(s.start), numberCell(s.length), el("td", {}, digestNode(s.md5)),
      el("td", { class: "number " + rarityClass(s.holders) }, s.holders ? String(s.holders) : ""),
      numberCell(s.entropy === null ? "" : s.entropy.toFixed(4)))));
}

async function showFile(view, id, member) {
  const query = new URLSearchParams(location.search);
  const suffix = query.has("page") ? "?page=" + encodeURIComponent(query.get("page")) : "";
  const data = await api("/api" + fileHref(id, member) + suffix);
  const [base, size] = unitBase(data);
  const facts = [["Path", nameNode(data.path)], ["Size", String(data.size)],
    ["MD5", digestNode(data.md5)], ["SHA-256", data.sha256 ? digestNode(data.sha256) : "none"],
    ["Format", data.format || ""], ["Target", data.target || ""], ["Architecture", data.arch || ""]];
  if (data.archive_kind) facts.push(["Archive", data.archive_kind]);
  const ids = data.identifiers;
  if (ids) {
    for (const kind of Object.keys(IDENTIFIERS)) {
      facts.push([IDENTIFIERS[kind], identifierNode(kind, ids[kind])]);
    }
    facts.push(["ssdeep", el("span", { class: "digest" }, ids.ssdeep || "none")],
      ["TLSH", el("span", { class: "digest" }, ids.tlsh || "none")],
      ["Entropy", ids.entropy === null ? "none" : ids.entropy.toFixed(4) + " bits a byte"]);
  }
  if (data.member) {
    facts.unshift(["Member", data.member.path + " ", nameNode(data.member.name)]);
    facts.push(["Member's range", data.member.length + " bytes at " + data.member.start],
      ["Member's MD5", digestNode(data.member.md5)], ["Member's kind", data.member.kind]);
  }
  view.append(el("h1", {}, data.member ? "Member " + data.member.path + " of " : "File ",
    nameNode(data.path)));
  if (data.member) view.append(el("p", {}, link(fileHref(id), "the whole file")));
  view.append(table([], facts.map(([k, ...v]) => el("tr", {}, el("th", {}, k),
    el("td", {}, ...v)))));
  if (data.versions.length) {
    view.append(el("h2", {}, "Versions"), table(["Position", "Version"], data.versions.map((v) =>
      el("tr", {}, numberCell(v.position), el("td", {}, v.version)))));
  }
  view.append(el("h2", {}, "Sections (" + data.sections_total + ")"),
    el("div", { id: "map" }, sectionMap(data.sections, base, size, null),
      legend(data.holders_cap)));
  if (data.sections.length < data.sections_total) {
    view.append(el("p", { class: "note" }, "The first " + data.sections.length + " shown."));
  }
  view.append(sectionsTable(data));
  view.append(el("p", {}, data.member ? null : [link("/matches/" + Number(id),
    "Files that share its sections"), " · "], link(similarHref(id, member),
    "Files and members like it (TLSH, ssdeep)")));
  if (data.members_total > 0) {
    view.append(el("h2", {}, "Members (" + data.members_total + ")"),
      pager({ total: data.members_total, page: data.members_page, size: data.members_page_size }),
      table(["#", "Path", "Name", "Kind", "Start", "Length", "MD5"], data.members.map((m) =>
        el("tr", {}, numberCell(m.number), el("td", {}, link(fileHref(id, m.number), m.path)),
          el("td", {}, nameNode(m.name)), el("td", {}, m.kind), numberCell(m.start),
          numberCell(m.length), el("td", {}, digestNode(m.md5))))));
  }
}

// The sections of `sections` (a unit view's) whose index is in `indexes`, as a set of their
// numbers, which the map outlines.
function numbersOf(sections, indexes) {
  return new Set(sections.filter((s) => indexes.has(s.index)).map((s) => s.number));
}

// How many of a unit's maps the matches view draws for the asked file: its own sections, and
// those of the members whose sections a chosen match shares, up to this many.
const ASKED_MEMBER_MAPS = 4;

// Matches, as match gives them: each shared digest once, numbered, with the asked file's sections
// that have it; then the files that share them, ranked, each with its units (its own sections, its
// members) beneath it. A unit chosen draws its map beside the asked file's, the shared sections
// outlined on both.
async function showMatches(view, id) {
  const query = new URLSearchParams(location.search);
  const page = query.has("page") ? "?page=" + encodeURIComponent(query.get("page")) : "";
  const [data, asked] = await Promise.all([api("/api/matches/" + Number(id) + page),
    api("/api/file/" + Number(id))]);
  view.append(el("h1", {}, "Files that share sections with ", link(fileHref(id), nameNode(data.file.path))));
  const askedMap = el("div", { id: "asked-map" }, sectionMap(asked.sections, 0, asked.size, null));
  const otherMap = el("div", { id: "match-map" });
  view.append(el("h2", {}, "Its sections"), askedMap, legend(asked.holders_cap));
  const askedName = (a) => [a.member ? a.member + ":" : "", nameNode(a.name)];
  const digests = new Map(data.digests.map((d) => [d.digest, d]));
  view.append(el("h2", {}, "Digests shared: " + data.digests.length + " of the " +
    data.digests_counted + " distinct digests of its sections, " + data.common + " common"),
  table(["#", "MD5", "Bytes", "Files with it", "Its sections", ""], data.digests.map((d) =>
    el("tr", { "data-digest": d.digest }, numberCell("#" + d.digest), el("td", {}, digestNode(d.md5)),
      numberCell(d.bytes), numberCell(d.files),
      el("td", {}, d.asked.map((a, i) => [i ? ", " : "", ...askedName(a)])),
      el("td", {}, d.common ? "common: left out of the ranking" : "")))));
  const compare = async (match, unit) => {
    const other = await api("/api" + fileHref(match.file, unit.member_number));
    const [base, size] = unitBase(other);
    const found = new Set();
    const mine = new Map([[0, new Set()]]);
    for (const shared of unit.shared) {
      for (const f of shared.found) found.add(f.index);
      for (const a of digests.get(shared.digest).asked) {
        if (!mine.has(a.member_number)) {
          if (mine.size > ASKED_MEMBER_MAPS) continue;
          mine.set(a.member_number, new Set());
        }
        mine.get(a.member_number).add(a.number);
      }
    }
    const maps = [sectionMap(asked.sections, 0, asked.size, mine.get(0))];
    for (const [member, numbers] of mine) {
      if (member === 0) continue;
      const part = await api("/api" + fileHref(id, member));
      const [partBase, partSize] = unitBase(part);
      maps.push(el("h3", {}, "Its member " + part.member.path + " ", nameNode(part.member.name)),
        sectionMap(part.sections, partBase, partSize, numbers));
    }
    askedMap.replaceChildren(...maps);
    otherMap.replaceChildren(el("h2", {}, "Shared sections in ", nameNode(match.path),
      unit.member ? " member " + unit.member.path : ""),
    sectionMap(other.sections, base, size, numbersOf(other.sections, found)));
    document.body.dataset.compared = String(match.file);
  };
  const rows = [];
  for (const m of data.matches) {
    rows.push(el("tr", { class: "holder" }, el("td", {}, link(fileHref(m.file), nameNode(m.path))),
      numberCell(m.bytes), numberCell(m.score.toFixed(3)), el("td", {}, m.identical ? "identical" : ""),
      el("td", {}, m.units.length < m.units_total ?
        "the first " + m.units.length + " of its " + m.units_total + " units" : ""), el("td", {})));
    for (const u of m.units) {
      const button = el("button", { class: "compare", type: "button" }, "Show on the maps");
      button.addEventListener("click", () => compare(m, u).catch(showError));
      rows.push(el("tr", { class: "unit" }, el("td", { class: "unit" }, u.member ?
        link(fileHref(m.file, u.member_number), "member " + u.member.path + " ", nameNode(u.member.name)) :
        "its own sections"), numberCell(u.bytes), el("td", {}), el("td", {}, u.identical ? "identical" : ""),
      el("td", {}, u.shared.map((x, i) => [i ? "; " : "", "#" + x.digest + " ",
        x.found.map((f, j) => [j ? "," : "", nameNode(f.name)])])), el("td", {}, button)));
    }
  }
  view.append(el("h2", {}, "Matches, rarest shared bytes first"), pager(data),
    el("table", { id: "matches" }, el("thead", {}, el("tr", {},
      ["File, and its units", "Bytes shared", "Score", "", "Digests (#) and its sections", ""].map((h) =>
        el("th", {}, h)))), el("tbody", {}, rows)), otherMap);
}

// The files and PE members like a file or member, as similar ranks them: nearest TLSH first,
// then highest ssdeep score. Each row is one holder; what similar comes to find of each (a
// section's likeness beside the whole unit's) goes in its row here.
async function showSimilar(view, id, member) {
  const query = new URLSearchParams(location.search);
  const page = query.has("page") ? "?page=" + encodeURIComponent(query.get("page")) : "";
  const data = await api("/api" + similarHref(id, member) + page);
  const asked = data.file;
  view.append(el("h1", {}, "Files and members like ", link(fileHref(id, member), nameNode(asked.path),
    asked.member ? [" member " + asked.member.path + " ", nameNode(asked.member.name)] : "")),
  table([], [["TLSH", asked.tlsh], ["ssdeep", asked.ssdeep]].map(([k, v]) => el("tr", {},
    el("th", {}, k), el("td", {}, el("span", { class: "digest" }, v || "none"))))));
  if (!asked.tlsh && !asked.ssdeep) {
    view.append(el("p", { class: "note" }, "The index has no fuzzy digest of it: add the file " +
      "again with --identifiers=ssdeep,tlsh (or all)."));
  }
  view.append(el("p", { class: "note" }, "TLSH distances up to " + data.max_distance +
    " and ssdeep scores from " + data.min_score + " count, of the whole and of each section; " +
    data.candidates + " candidates and " + data.section_candidates + " candidate sections " +
    "named by the index's bands and 7-grams (" + data.common_buckets + " common buckets of " +
    "sections left out). Files near as wholes come first, then those with near sections."),
  pager(data),
  table(["Path", "Member", "TLSH distance", "ssdeep score", "Near sections"],
    data.similar.map((h) => el("tr", { class: h.near ? "near" : "by-sections" },
      el("td", {}, link(fileHref(h.file), nameNode(h.path))),
      el("td", {}, h.member ? link(fileHref(h.file, h.member_number), h.member.path, " ",
        nameNode(h.member.name)) : ""),
      numberCell(h.tlsh_distance === null ? "" : h.tlsh_distance),
      numberCell(h.ssdeep_score === null ? "" : h.ssdeep_score),
      el("td", {}, h.sections.map((s) => el("div", { class: "near-section" },
        nameNode(s.asked.name), " ~ ", nameNode(s.name), " (" +
        (s.tlsh_distance === null ? "-" : s.tlsh_distance) + ", " +
        (s.ssdeep_score === null ? "-" : s.ssdeep_score) + ")")))))));
}

async function showHome(view) {
  const query = new URLSearchParams(location.search);
  const page = query.has("page") ? "?page=" + encodeURIComponent(query.get("page")) : "";
  const [stats, files] = await Promise.all([api("/api/stats"), api("/api/files" + page)]);
  view.append(el("h1", {}, "The index"),
    table(["Files", "Members", "Sections", "Errors", "Links", "Special files"], [el("tr", {},
      numberCell(stats.files), numberCell(stats.members), numberCell(stats.sections),
      numberCell(stats.errors), numberCell(stats.links), numberCell(stats.specials))]),
    el("h2", {}, "Files"), ...filesTable(files));
}

async function showSearch(view) {
  const query = new URLSearchParams(location.search);
  const api_query = new URLSearchParams();
  for (const key of ["path", "digest", "page", ...Object.keys(IDENTIFIERS)]) {
    if (query.has(key)) api_query.set(key, query.get(key));
  }
  // The identifier form's choice: kind=imphash&value=HEX.
  if (query.get("kind") in IDENTIFIERS && query.has("value")) {
    api_query.set(query.get("kind"), query.get("value"));
  }
  const kind = Object.keys(IDENTIFIERS).find((k) => api_query.has(k));
  if (kind && !query.has("digest")) {
    const data = await api("/api/search?" + api_query.toString());
    view.append(el("h1", {}, "Files and members whose " + IDENTIFIERS[kind] + " is ",
      el("span", { class: "digest" }, hexOnly(data.digest))), ...holdersTable(data));
    return;
  }
  if (query.has("digest")) {
    const data = await api("/api/search?" + api_query.toString());
    view.append(el("h1", {}, "Holders of ", el("span", { class: "digest" }, hexOnly(data.digest))),
      ...holdersTable(data));
    return;
  }
  const data = await api("/api/search?" + api_query.toString());
  view.append(el("h1", {}, "Paths that begin with “", query.get("path") || "", "”"),
    ...filesTable(data));
}

async function showDigest(view, hex) {
  const query = new URLSearchParams(location.search);
  const page = query.has("page") ? "?page=" + encodeURIComponent(query.get("page")) : "";
  const data = await api("/api/digest/" + hexOnly(hex) + page);
  view.append(el("h1", {}, "Holders of ", el("span", { class: "digest" }, hexOnly(data.digest))),
    ...holdersTable(data));
}

async function showIdentifier(view, kind, hex) {
  const query = new URLSearchParams(location.search);
  const page = query.has("page") ? "?page=" + encodeURIComponent(query.get("page")) : "";
  const data = await api("/api" + identifierHref(kind, hex) + page);
  view.append(el("h1", {}, "Files and members whose " + IDENTIFIERS[kind] + " is ",
    el("span", { class: "digest" }, hexOnly(data.digest))), ...holdersTable(data));
}

function showError(error) {
  document.getElementById("view").append(el("p", { class: "error" }, String(error.message || error)));
  document.body.dataset.ready = "error";
}

async function main() {
  const view = document.getElementById("view");
  view.replaceChildren();
  const parts = location.pathname.split("/").filter((p) => p !== "");
  let name = "home";
  if (parts.length === 0) {
    await showHome(view);
  } else if (parts[0] === "search") {
    name = "search";
    await showSearch(view);
  } else if (parts[0] === "file") {
    name = parts.length > 2 ? "member" : "file";
    await showFile(view, parts[1], parts[3]);
  } else if (parts[0] === "digest") {
    name = "digest";
    await showDigest(view, parts[1].toLowerCase());
  } else if (parts[0] === "matches") {
    name = "matches";
    await showMatches(view, parts[1]);
  } else if (parts[0] === "similar") {
    name = "similar";
    await showSimilar(view, parts[1], parts[3]);
  } else if (parts[0] === "identifier") {
    name = "identifier";
    await showIdentifier(view, parts[1], parts[2].toLowerCase());
  }
  document.body.dataset.view = name;
  document.body.dataset.ready = "1";
}

document.addEventListener("DOMContentLoaded", () => {
  main().catch(showError);
});
