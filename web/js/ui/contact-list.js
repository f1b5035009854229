// The sidebar's list: groups with their contacts (picture, name, status,
// unread count), and the authorisation requests waiting for an answer.
import { statusName } from "../texts.js";
import { paintAvatar } from "./avatar.js";
import { $, el } from "./dom.js";

// The list is drawn anew on every change (a contact going online, a
// message), but its buttons are kept and updated, by account and group:
// a click whose press and release straddle a change still lands.
const kept = new Map();

function reuse(key, make) {
  if (!kept.has(key)) kept.set(key, make());
  return kept.get(key);
}

export function forgetContactButtons() {
  kept.clear();
}

function contactButton(client, c, selected, onOpen) {
  const button = reuse(`contact:${c.account.toLowerCase()}`, () =>
    el("button", { type: "button", "data-account": c.account }, el("canvas", { class: "avatar", width: 40, height: 40, role: "img" }), el("span", { class: "who" })),
  );
  const [canvas, who] = button.children;
  const unread = client.chats.unreadOf(c.account);
  const sub = c.stranger
    ? "Not in your contacts"
    : !c.authorised
      ? "Waiting for authorisation"
      : statusName(c.status) + (c.statusText ? ` – ${c.statusText}` : "");
  button.className = `contact ${c.online ? "online" : "offline"}`;
  button.setAttribute("aria-current", selected ? "true" : "false");
  button.setAttribute("aria-label", `${c.name}, ${sub}${unread ? `, ${unread} unread` : ""}`);
  button.onclick = () => onOpen(c.account);
  // Repainted only when the picture or the name changed.
  const look = `${c.avatarHash ? c.avatarHash.join(",") : ""}|${c.name}`;
  if (canvas.dataset.look !== look) {
    canvas.dataset.look = look;
    paintAvatar(canvas, c.name, c.avatarHash, (h) => client.avatar(h));
  }
  who.replaceChildren(el("span", { class: "name" }, el("span", { class: `dot ${c.kind}` }), c.name), el("span", { class: "sub" }, sub));
  button.querySelector(".badge")?.remove();
  if (unread) button.append(el("span", { class: "badge" }, String(unread)));
  return button;
}

function groupHead(group, actions) {
  const head = reuse(`group:${group.id}`, () =>
    el(
      "div",
      { class: "group-head" },
      el("span", { id: `group-${group.id}` }),
      el("button", { type: "button", onclick: () => head.rename() }, "Rename"),
      el("button", { type: "button", onclick: () => head.remove() }, "Remove"),
    ),
  );
  const [name, rename, remove] = head.children;
  name.textContent = group.name;
  rename.setAttribute("aria-label", `Rename group ${group.name}`);
  remove.setAttribute("aria-label", `Remove group ${group.name}`);
  head.rename = () => actions.renameGroup(group);
  head.remove = () => actions.removeGroup(group);
  return head;
}

// Accounts that wrote without being in the list: listed on their own so
// that what they wrote can be read (and they can be added).
function strangers(client, filter) {
  const f = filter.trim().toLowerCase();
  return client.chats
    .peers()
    .filter((a) => !client.contacts.byAccount(a) && (!f || a.includes(f)))
    .sort()
    .map((account) => ({ account, name: account, stranger: true, online: false, kind: "offline", avatarHash: null }));
}

// Draws the list again; the focus stays where it was, on a kept button.
export function renderContactList(client, { filter, selected, onOpen, actions }) {
  const list = $("#contact-list");
  const focused = document.activeElement;
  const sections = client.contacts.sections(filter);
  const nodes = [];
  for (const s of sections) {
    if (s.group) nodes.push(groupHead(s.group, actions));
    else if (sections.length > 1 && s.contacts.length > 0) nodes.push(el("div", { class: "group-head" }, el("span", {}, "Not in a group")));
    const ul = el("ul", { class: "plain", role: "list", "aria-labelledby": s.group ? `group-${s.group.id}` : null });
    for (const c of s.contacts) ul.append(el("li", {}, contactButton(client, c, selected === c.account.toLowerCase(), onOpen)));
    nodes.push(ul);
  }
  const others = strangers(client, filter);
  if (others.length > 0) {
    nodes.push(el("div", { class: "group-head" }, el("span", { id: "group-strangers" }, "Not in your contacts")));
    nodes.push(el("ul", { class: "plain", role: "list", "aria-labelledby": "group-strangers" }, others.map((c) => el("li", {}, contactButton(client, c, selected === c.account, onOpen)))));
  }
  if (client.contacts.contacts().length === 0 && others.length === 0) nodes.push(el("p", { class: "empty-list" }, "No contacts yet. Add one, or search the directory."));
  else if (filter && sections.every((s) => s.contacts.length === 0)) nodes.push(el("p", { class: "empty-list" }, "No contact matches the filter."));
  list.replaceChildren(...nodes);
  if (focused && list.contains(focused) && document.activeElement !== focused) focused.focus();
}

// One card per authorisation request not answered yet.
export function renderAuthRequests(requests, answer) {
  $("#auth-requests").replaceChildren(
    ...requests.map((r) => {
      const addBack = el("input", { type: "checkbox", checked: true });
      return el(
        "div",
        { class: "auth-card", "data-account": r.sender },
        el("p", {}, el("strong", {}, r.sender), " asks to add you to their contacts", r.reason ? `: “${r.reason}”` : "."),
        el(
          "div",
          { class: "row" },
          el("button", { type: "button", class: "primary", onclick: () => answer(r, true, addBack.checked) }, "Grant"),
          el("button", { type: "button", onclick: () => answer(r, false, false) }, "Deny"),
          el("label", { class: "check" }, addBack, "and add them to mine"),
        ),
      );
    }),
  );
}
