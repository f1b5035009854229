// Sentences for every code the server can answer with, and the names of
// statuses. One table per reply; a code missing from its table is named
// with its number, so a newer server's code is still reported.

function lookup(table, code, what) {
  return table[code] ?? `The server answered ${what} with code ${code}, which this page does not know.`;
}

const HELLO_ERRORS = {
  1: "There is no account of that name on this server.",
  2: "The server cannot serve logins right now. Please try again in a little while.",
  3: "This account is banned. Please contact the server's administrator.",
  4: "The server did not accept this connection's redirect cookie. Please log in again.",
  5: "Too many people are logged in to this server right now. Please try again later.",
};

const LOGIN_ERRORS = {
  1: "There is no account of that name on this server.",
  2: "The server cannot check passwords right now. Please try again in a little while.",
  3: "This account is banned. Please contact the server's administrator.",
  4: "Wrong password.",
};

const REGISTER_RESULTS = {
  0: "Account created.",
  1: "Registration is closed on this server.",
  2: "That account name is already taken. Please choose another one.",
  3: "That account name is not acceptable.",
  4: "Please fill in the account name and the password (not too long), and a valid e-mail address if you give one.",
  5: "The admin key is wrong.",
  6: "Too many accounts were registered from your address in the last hour, or the server cannot store accounts right now. Please try again later.",
  7: "This server needs a valid e-mail address to register.",
};

// Why the server ended a session (the reason of its goodbye packet).
const BYE_REASONS = {
  1: "The server is shutting down.",
  2: "You logged in somewhere else, so this session was closed.",
  3: "An administrator ended your session.",
  4: "The connection broke (packets out of order).",
  5: "The server does not serve a request this page made.",
  6: "The server does not serve a request this page made.",
  7: "The server did not expect a request at this point of the session.",
  8: "The session timed out.",
  9: "The server found a malformed request.",
  10: "The server does not allow that.",
  11: "Too many requests in a short time: the server ended the session. Please slow down.",
};

const ADD_ITEM_RESULTS = {
  0: "Added.",
  1: "That kind of entry cannot be added.",
  2: "That group does not exist (any more).",
  3: "A name is too long.",
  4: "A name must not be blank.",
  5: "It is already in your list.",
  6: "Your list is full: it holds as many of these as the server allows.",
  7: "Something required is missing.",
  8: "The server found the entry malformed.",
  9: "The network of that contact refused it.",
};

const DELETE_ITEM_RESULTS = {
  0: "Removed.",
  1: "It is not in your list (any more).",
  2: "This entry may not be removed: it comes from the server's shared list.",
  3: "Only an empty group can be removed. Move or remove its contacts first.",
};

const UPDATE_ITEM_RESULTS = {
  0: "Changed.",
  1: "It is not in your list (any more).",
  2: "It cannot be moved there.",
  3: "A name is too long.",
  4: "A name must not be blank.",
  5: "A group of that name exists already.",
  6: "Nothing to change.",
  7: "The server found the change malformed.",
  8: "This entry may not be changed: it comes from the server's shared list.",
  9: "The network of that contact refused the change.",
};

const DETAILS_RESULTS = {
  1: "There is no such account.",
  2: "Too many look-ups in a minute. Please wait a minute and try again.",
  3: "The server cannot read account details right now.",
};

const UPDATE_DETAILS_RESULTS = {
  0: "Your details are saved.",
  1: "The server refused: these are not your own details.",
  2: "Too many changes in a minute. Please wait a minute and try again.",
};

const CHANGE_PASSWORD_RESULTS = {
  0: "Your password is changed.",
  1: "The current password is wrong, or the new one is empty.",
  2: "Too many changes in a minute. Please wait a minute and try again.",
  3: "This server does not allow changing the password here.",
};

const SEARCH_RESULTS = {
  1: "Nobody found.",
  2: "The search is not valid: give an account name, an e-mail address, or other criteria.",
  3: "Too many searches in a minute. Please wait a minute and try again.",
};

const SET_AVATAR_RESULTS = {
  0: "Your picture is set.",
  1: "The picture was damaged on the way. Please try again.",
  2: "The server does not take pictures from this page.",
  3: "The server cannot store the picture right now.",
  4: "The picture is too large for this server.",
  5: "The picture is too small.",
  7: "The picture is not a PNG image.",
};

export const helloErrorText = (c) => lookup(HELLO_ERRORS, c, "the greeting");
export const loginErrorText = (c) => lookup(LOGIN_ERRORS, c, "the login");
export const registerResultText = (c) => lookup(REGISTER_RESULTS, c, "the registration");
export const byeReasonText = (c) => lookup(BYE_REASONS, c, "the end of the session");
export const addItemResultText = (c) => lookup(ADD_ITEM_RESULTS, c, "adding to the list");
export const deleteItemResultText = (c) => lookup(DELETE_ITEM_RESULTS, c, "removing from the list");
export const updateItemResultText = (c) => lookup(UPDATE_ITEM_RESULTS, c, "changing the list");
export const detailsResultText = (c) => lookup(DETAILS_RESULTS, c, "the details request");
export const updateDetailsResultText = (c) => lookup(UPDATE_DETAILS_RESULTS, c, "saving the details");
export const changePasswordResultText = (c) => lookup(CHANGE_PASSWORD_RESULTS, c, "the password change");
export const searchResultText = (c) => lookup(SEARCH_RESULTS, c, "the search");
export const setAvatarResultText = (c) => lookup(SET_AVATAR_RESULTS, c, "the new picture");

// ---- Statuses ---------------------------------------------------------------------

export const STATUS_OFFLINE = 0xffff;

// The statuses a person can choose, in menu order.
export const STATUSES = [
  { value: 0, name: "Online" },
  { value: 3, name: "Free for chat" },
  { value: 7, name: "Away" },
  { value: 8, name: "Not available" },
  { value: 9, name: "Occupied" },
  { value: 10, name: "Do not disturb" },
  { value: 4, name: "At home" },
  { value: 5, name: "At work" },
  { value: 6, name: "Out to lunch" },
  { value: 1, name: "Invisible" },
  { value: 2, name: "Invisible for all" },
];

export function statusName(value) {
  if (value === STATUS_OFFLINE) return "Offline";
  const s = STATUSES.find((x) => x.value === value);
  if (s) return s.name;
  return value >= 0x80000000 ? "Custom status" : "Unknown status";
}

// A word for styling: online, away, busy, invisible or offline.
export function statusKind(value) {
  if (value === STATUS_OFFLINE) return "offline";
  if (value === 1 || value === 2) return "invisible";
  if (value === 7 || value === 8 || value === 6) return "away";
  if (value === 9 || value === 10) return "busy";
  return "online";
}
