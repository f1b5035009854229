// The sidebar's list: groups with their contacts (picture, name, status,
// unread count), and the authorisation requests waiting for an answer.
import { statusName } from "../texts.js";
import { paintAvatar } from "./avatar.js";
import { $, el } from "./dom.js";

function contactButton(client, c, selected, onOpen) {
  const unread = client.chats.unreadOf(c.account);
  const canvas = el("canvas", { class: "avatar", width: 40, height: 40, role: "img" });
  paintAvatar(canvas, c.name, c.avatarHash, (h) => client.avatar(h));
  const sub = c.stranger
    ? "Not in your contacts"
    : !c.authorised
      ? "Waiting for authorisation"
      : statusName(c.status) + (c.statusText ? ` – ${c.statusText}` : "");
  return el(
    "button",
    {
      type: "button",
      class: `contact ${c.online ? "online" : "offline"}`,
      "data-account": c.account,
      "aria-current": selected ? "true" : "false",
      "aria-label": `${c.name}, ${sub}${unread ? `, ${unread} unread` : ""}`,
      onclick: () => onOpen(c.account),
    },
    canvas,
    el("span", { class: "who" }, el("span", { class: "name" }, el("span", { class: `dot ${c.kind}` }), c.name), el("span", { class: "sub" }, sub)),
    unread ? el("span", { class: "badge" }, String(unread)) : null,
  );
}

function groupHead(group, actions) {
  return el(
    "div",
    { class: "group-head" },
    el("span", { id: `group-${group.id}` }, group.name),
    el("button", { type: "button", "aria-label": `Rename group ${group.name}`, onclick: () => actions.renameGroup(group) }, "Rename"),
    el("button", { type: "button", "aria-label": `Remove group ${group.name}`, onclick: () => actions.removeGroup(group) }, "Remove"),
  );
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

// Draws the list again, keeping the focus on the contact that had it.
export function renderContactList(client, { filter, selected, onOpen, actions }) {
  const list = $("#contact-list");
  const focused = document.activeElement?.closest?.("#contact-list .contact")?.dataset.account;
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
  if (focused) list.querySelector(`.contact[data-account="${CSS.escape(focused)}"]`)?.focus();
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
