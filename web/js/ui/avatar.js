// Pictures of accounts, drawn on <canvas>: the page's content security
// policy allows no blob: or data: image addresses, and a canvas needs none.
// Without a picture the initial of the name is drawn on a colour of its own.

const decoded = new Map(); // picture bytes -> Promise<ImageBitmap|null>

function bitmap(png) {
  if (!decoded.has(png)) {
    decoded.set(png, createImageBitmap(new Blob([png], { type: "image/png" })).catch(() => null));
  }
  return decoded.get(png);
}

function hue(name) {
  let h = 0;
  for (const c of name) h = (h * 31 + c.codePointAt(0)) % 360;
  return h;
}

function prepare(canvas) {
  // Sharp on high-density screens: the drawing surface follows the pixels.
  const size = canvas.clientWidth || canvas.width;
  const scale = globalThis.devicePixelRatio || 1;
  canvas.width = Math.round(size * scale);
  canvas.height = Math.round(size * scale);
  return canvas.getContext("2d");
}

export function paintInitial(canvas, name) {
  const g = prepare(canvas);
  const w = canvas.width;
  g.fillStyle = `hsl(${hue(name)} 45% 45%)`;
  g.fillRect(0, 0, w, w);
  g.fillStyle = "#fff";
  g.font = `600 ${Math.round(w * 0.45)}px system-ui, "DejaVu Sans", sans-serif`;
  g.textAlign = "center";
  g.textBaseline = "middle";
  g.fillText((name.trim()[0] ?? "?").toUpperCase(), w / 2, w / 2 + w * 0.03);
}

// Draws a picture's bytes; false when they are not a picture.
export async function paintPicture(canvas, png) {
  const image = png && (await bitmap(png));
  if (!image) return false;
  const g = prepare(canvas);
  g.drawImage(image, 0, 0, canvas.width, canvas.height);
  canvas.dataset.painted = "picture";
  return true;
}

// Draws the picture with that hash (fetched through load(hash) -> bytes or
// null), or the initial meanwhile and when there is none.
export async function paintAvatar(canvas, name, hash, load) {
  const token = hash ? Array.from(hash).join(",") : "";
  canvas.dataset.avatar = token;
  delete canvas.dataset.painted;
  canvas.setAttribute("aria-label", hash ? `Picture of ${name}` : `${name} (no picture)`);
  paintInitial(canvas, name);
  if (!hash) return;
  const png = await load(hash);
  if (!png) return;
  await bitmap(png);
  // Another picture may have been asked for meanwhile.
  if (canvas.dataset.avatar === token) await paintPicture(canvas, png);
}

// A picture file of any kind the browser reads, as a square PNG of side px
// (cropped to its middle): what the server takes as an avatar.
export async function toAvatarPng(file, side = 96) {
  let image;
  try {
    image = await createImageBitmap(file);
  } catch {
    throw new Error("That file is not a picture this browser can read.");
  }
  const canvas = document.createElement("canvas");
  canvas.width = canvas.height = side;
  const s = Math.min(image.width, image.height);
  canvas.getContext("2d").drawImage(image, (image.width - s) / 2, (image.height - s) / 2, s, s, 0, 0, side, side);
  const blob = await new Promise((resolve) => canvas.toBlob(resolve, "image/png"));
  return new Uint8Array(await blob.arrayBuffer());
}
