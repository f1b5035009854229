// Conversation history kept in IndexedDB for one account, so that a reload
// of a tab that stays logged in shows what was said. One database per
// account; deleted at log-out.
const STORE = "messages";

const dbName = (account) => `korvel-history-${account.toLowerCase()}`;

function done(request) {
  return new Promise((resolve, reject) => {
    request.onsuccess = () => resolve(request.result);
    request.onerror = () => reject(request.error);
  });
}

export class History {
  static async open(account) {
    const request = indexedDB.open(dbName(account), 1);
    request.onupgradeneeded = () => request.result.createObjectStore(STORE, { keyPath: "key" });
    return new History(await done(request));
  }

  constructor(db) {
    this.db = db;
  }

  // Every message kept: [{key, peer, dir, id, text, at, state, ...}].
  all() {
    return done(this.db.transaction(STORE).objectStore(STORE).getAll());
  }

  put(record) {
    // Writing is best effort: a full disk must not stop the conversation.
    // Committed at once rather than at the end of the task, so that a reload
    // right after a message finds it.
    const tx = this.db.transaction(STORE, "readwrite");
    tx.objectStore(STORE).put(record);
    tx.commit?.();
  }

  close() {
    this.db.close();
  }

  static async drop(account) {
    try {
      await done(indexedDB.deleteDatabase(dbName(account)));
    } catch {
      // nothing was kept
    }
  }
}
