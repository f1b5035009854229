// Telling the person about new messages while the tab is hidden: a count in
// the title, and a system notification if they allowed it (asked only
// when they choose to, from the menu).
export class Attention {
  constructor(baseTitle) {
    this.baseTitle = baseTitle;
    this.count = 0;
    document.title = baseTitle;
    document.onvisibilitychange = () => {
      if (!document.hidden) this.reset();
    };
  }

  reset() {
    this.count = 0;
    document.title = this.baseTitle;
  }

  message(from, text) {
    if (!document.hidden) return;
    this.count += 1;
    document.title = `(${this.count}) ${this.baseTitle}`;
    if (this.allowed()) {
      // One notification per sender: a newer one replaces the older.
      new Notification(`Message from ${from}`, { body: text.slice(0, 140), tag: `korvel-${from}` });
    }
  }

  allowed() {
    return "Notification" in globalThis && Notification.permission === "granted";
  }

  // Whether asking could still help.
  canAsk() {
    return "Notification" in globalThis && Notification.permission === "default";
  }

  async ask() {
    return (await Notification.requestPermission()) === "granted";
  }

  stop() {
    document.onvisibilitychange = null;
    document.title = "Korvel";
  }
}
