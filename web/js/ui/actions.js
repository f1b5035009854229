// What the buttons and menus do: each action asks in a dialog and then
// makes its request; refusals are shown in the dialog that asked.
import { DETAIL_FIELDS } from "../proto-details.js";
import { paintAvatar, paintPicture, toAvatarPng } from "./avatar.js";
import { formDialog, infoDialog } from "./dialog.js";
import { el, toast } from "./dom.js";

function groupOptions(client) {
  return [{ value: 0, label: "(no group)" }, ...client.contacts.groups().map((g) => ({ value: g.id, label: g.name }))];
}

export function makeActions(client, { onCredentialsChanged, onLogout }) {
  const a = {
    addContact(account = "") {
      formDialog({
        title: "Add a contact",
        intro: "They will be asked to authorise you: until they do, you do not see when they are online.",
        fields: [
          { name: "account", label: "Account name", value: account, required: true },
          { name: "name", label: "Show as (optional)" },
          { name: "group", label: "Group", type: "select", options: groupOptions(client), value: 0 },
          { name: "reason", label: "Message to them (optional)", value: "Please add me to your contacts." },
        ],
        submitLabel: "Add and ask",
        submit: async (v) => {
          await client.addContact(v.account, v.name, Number(v.group), v.reason);
          toast(`Asked ${v.account.trim()} for authorisation.`);
        },
      });
    },

    addGroup() {
      formDialog({
        title: "New group",
        fields: [{ name: "name", label: "Group name", required: true }],
        submitLabel: "Create",
        submit: (v) => client.addGroup(v.name),
      });
    },

    renameGroup(group) {
      formDialog({
        title: `Rename group ${group.name}`,
        fields: [{ name: "name", label: "New name", value: group.name, required: true }],
        submitLabel: "Rename",
        submit: (v) => client.renameGroup(group, v.name),
      });
    },

    removeGroup(group) {
      formDialog({
        title: `Remove group ${group.name}?`,
        intro: "Only an empty group can be removed.",
        submitLabel: "Remove",
        submit: () => client.removeItem(group.id),
      });
    },

    async details(account) {
      try {
        const d = await client.details(account);
        const rows = [["Account", d.account]];
        if (d.secureEmail) rows.push(["Recovery e-mail", d.secureEmail]);
        for (const f of DETAIL_FIELDS) {
          const v = d.values[f.key];
          if (f.kind === "flag") continue;
          if (v) rows.push([f.label, v]);
        }
        const c = client.contacts.byAccount(account);
        const picture = el("canvas", { class: "preview", width: 96, height: 96, role: "img" });
        paintAvatar(picture, c?.name ?? d.account, c?.avatarHash ?? (account === client.account ? client.ownAvatar : null), (h) => client.avatar(h));
        infoDialog(`Details of ${c?.name ?? d.account}`, rows, [picture]);
      } catch (e) {
        toast(e.message);
      }
    },

    renameContact(c) {
      formDialog({
        title: `Rename ${c.name}`,
        fields: [{ name: "name", label: "Show as", value: c.name, required: true }],
        submitLabel: "Rename",
        submit: (v) => client.renameContact(c, v.name),
      });
    },

    moveContact(c) {
      formDialog({
        title: `Move ${c.name}`,
        fields: [{ name: "group", label: "To group", type: "select", options: groupOptions(client), value: c.parent }],
        submitLabel: "Move",
        submit: (v) => client.moveContact(c, Number(v.group)),
      });
    },

    askAgain(c) {
      formDialog({
        title: `Ask ${c.name} for authorisation`,
        fields: [{ name: "reason", label: "Message to them", value: "Please add me to your contacts." }],
        submitLabel: "Ask",
        submit: (v) => {
          client.askAuthorisation(c.account, v.reason);
          toast(`Asked ${c.name} again.`);
        },
      });
    },

    removeContact(c, after) {
      formDialog({
        title: `Remove ${c.name}?`,
        intro: "The conversation stays on this page until you log out.",
        submitLabel: "Remove",
        submit: async () => {
          await client.removeItem(c.id);
          after?.();
        },
      });
    },

    async myDetails() {
      let d;
      try {
        d = await client.details(client.account);
      } catch (e) {
        toast(e.message);
        return;
      }
      const max = client.params.details.maxField || undefined;
      formDialog({
        title: "My details",
        intro: "Others see your nickname and names; your contacts see the rest.",
        fields: DETAIL_FIELDS.map((f) => ({
          name: f.key,
          label: f.label,
          value: d.values[f.key] ?? (f.kind === "flag" ? false : ""),
          type: { date: "date", long: "textarea", flag: "checkbox" }[f.kind],
          maxlength: f.kind ? undefined : max,
        })),
        submitLabel: "Save",
        submit: async (values) => {
          // Only what changed goes to the server.
          const changed = {};
          for (const f of DETAIL_FIELDS) if (values[f.key] !== (d.values[f.key] ?? (f.kind === "flag" ? false : ""))) changed[f.key] = values[f.key];
          if (Object.keys(changed).length === 0) return "Nothing changed.";
          await client.updateDetails(changed);
          toast("Your details are saved.");
        },
      });
    },

    myPicture() {
      const preview = el("canvas", { class: "preview", width: 96, height: 96, role: "img" });
      paintAvatar(preview, client.account, client.ownAvatar, (h) => client.avatar(h));
      // The chosen file becomes a PNG in the background; using it waits for that.
      let png = Promise.resolve(null);
      const file = el("input", {
        type: "file",
        accept: "image/*",
        "aria-label": "Picture file",
        onchange: () => {
          png = toAvatarPng(file.files[0]);
          png.then(
            (bytes) => {
              preview.dataset.avatar = "chosen";
              paintPicture(preview, bytes);
            },
            (e) => toast(e.message),
          );
        },
      });
      const dialog = formDialog({
        title: "My picture",
        intro: "Choose a picture: it is cut to a square and shown to your contacts.",
        extra: [preview, el("label", {}, "Picture file", file), client.ownAvatar ? el("button", { type: "button", class: "danger", onclick: async () => {
          try {
            await client.removeAvatar();
            dialog.close();
            toast("Your picture is removed.");
          } catch (e) {
            toast(e.message);
          }
        } }, "Remove my picture") : null],
        submitLabel: "Use this picture",
        submit: async () => {
          const bytes = await png;
          if (!bytes) throw new Error("Choose a picture file first.");
          await client.setAvatar(bytes);
          toast("Your picture is set.");
        },
      });
    },

    password() {
      if (!client.params.details.allowPassword) {
        toast("This server does not allow changing the password here." + (client.params.details.changeUrl ? ` See ${client.params.details.changeUrl}` : ""));
        return;
      }
      formDialog({
        title: "Change password",
        fields: [
          { name: "current", label: "Current password", type: "password", required: true, autocomplete: "current-password" },
          { name: "next", label: "New password", type: "password", required: true, autocomplete: "new-password" },
          { name: "again", label: "New password again", type: "password", required: true, autocomplete: "new-password" },
        ],
        submitLabel: "Change",
        submit: async (v) => {
          if (v.next !== v.again) throw new Error("The two new passwords differ.");
          await client.changePassword(v.current, v.next);
          onCredentialsChanged(v.next);
          toast("Your password is changed.");
        },
      });
    },

    search() {
      const hits = el("ul", { class: "hits", "aria-label": "Found accounts" });
      let last = "";
      let shown = 0;
      formDialog({
        title: "Search the directory",
        intro: "By account name, by e-mail, or by names (whole words). Searching the same again shows more.",
        fields: [
          { name: "account", label: "Account name" },
          { name: "email", label: "E-mail" },
          { name: "nick", label: "Nickname" },
          { name: "firstName", label: "First name" },
          { name: "lastName", label: "Last name" },
          { name: "onlineOnly", label: "Only those online now", type: "checkbox" },
        ],
        extra: [hits],
        submitLabel: "Search",
        submit: async (v) => {
          const criteria = { ...v, account: v.account.trim().toLowerCase(), email: v.email.trim() };
          const again = JSON.stringify(criteria) === last;
          if (!again) {
            hits.replaceChildren();
            shown = 0;
          }
          last = JSON.stringify(criteria);
          const r = await client.search(criteria);
          for (const h of r.hits) {
            const names = [h.nick && `“${h.nick}”`, [h.firstName, h.lastName].filter(Boolean).join(" ")].filter(Boolean).join(" – ");
            const known = client.contacts.byAccount(h.account);
            hits.append(
              el(
                "li",
                { "data-account": h.account },
                el("span", {}, el("strong", {}, h.account), names ? ` ${names}` : "", h.online ? " (online)" : ""),
                known ? el("em", {}, "in your contacts") : el("button", { type: "button", onclick: () => a.addContact(h.account) }, `Add ${h.account}`),
              ),
            );
          }
          shown += r.hits.length;
          if (shown === 0) return "Nobody found.";
          return shown < r.total ? `Showing ${shown} of ${r.total}. Search again for more.` : `${r.total} found.`;
        },
      });
    },

    sendToSeveral() {
      const options = client.contacts
        .contacts()
        .sort((x, y) => x.name.localeCompare(y.name))
        .map((c) => ({ value: c.account, label: c.name }));
      formDialog({
        title: "Send one message to several",
        fields: [
          { name: "to", label: "To", type: "checks", options },
          { name: "text", label: "Message", type: "textarea", required: true },
        ],
        submitLabel: "Send",
        submit: (v) => {
          client.sendToSeveral(v.to, v.text);
          toast(`Sent to ${v.to.length} contacts.`);
        },
      });
    },

    logout: onLogout,
  };
  return a;
}
