// A picked picture becomes an avatar: the centred square of its shorter
// side, scaled to at most 512 pixels, flattened onto white and encoded as a
// JPEG of at most 2 MiB. The rules are pure; decoding, drawing and encoding
// are the web view's and come in as functions, so tests give their own.

export type AvatarIssue = "tooSmall" | "tooLarge" | "unreadable";

export const AVATAR_TYPES = ["image/png", "image/jpeg", "image/webp"] as const;
export const AVATAR_MIN_SIDE = 64;
export const AVATAR_MAX_SIDE = 512;
export const AVATAR_MAX_BYTES = 2 * 1024 * 1024;
export const AVATAR_QUALITY = 0.9;

export interface AvatarCrop {
  /** The square taken from the picture. */
  sx: number;
  sy: number;
  side: number;
  /** The side of the picture sent. */
  out: number;
}

/** A file whose type is given and is not one of the three is refused before it is read. */
export function acceptsAvatarType(type: string): boolean {
  return type === "" || (AVATAR_TYPES as readonly string[]).includes(type);
}

export function avatarCrop(width: number, height: number): AvatarCrop | "tooSmall" {
  const side = Math.min(width, height);
  if (!(side >= AVATAR_MIN_SIDE)) return "tooSmall";
  return { sx: Math.floor((width - side) / 2), sy: Math.floor((height - side) / 2), side, out: Math.min(side, AVATAR_MAX_SIDE) };
}

/** What an encoder's result says: a JPEG within the limit, or the issue. */
export function checkEncodedAvatar(type: string, size: number): AvatarIssue | null {
  if (type !== "image/jpeg") return "unreadable";
  return size > AVATAR_MAX_BYTES ? "tooLarge" : null;
}

export interface AvatarCanvas {
  fillStyle: string | CanvasGradient | CanvasPattern;
  fillRect(x: number, y: number, w: number, h: number): void;
  drawImage(image: CanvasImageSource, sx: number, sy: number, sw: number, sh: number, dx: number, dy: number, dw: number, dh: number): void;
}

/** Draws the crop onto an opaque white square, so transparent pictures turn white behind. */
export function drawAvatar(ctx: AvatarCanvas, image: CanvasImageSource, crop: AvatarCrop): void {
  ctx.fillStyle = "#ffffff";
  ctx.fillRect(0, 0, crop.out, crop.out);
  ctx.drawImage(image, crop.sx, crop.sy, crop.side, crop.side, 0, 0, crop.out, crop.out);
}

export interface AvatarMedia {
  decode: (file: Blob) => Promise<{ image: CanvasImageSource; width: number; height: number; close?: () => void }>;
  /** A canvas of that side with its drawing context, and its encoder. */
  canvas: (side: number) => { ctx: AvatarCanvas; encode: (type: string, quality: number) => Promise<Blob | null> };
}

export type ProcessedAvatar = { ok: true; jpeg: Blob } | { ok: false; issue: AvatarIssue };

export async function processAvatar(file: Blob, media: AvatarMedia): Promise<ProcessedAvatar> {
  if (!acceptsAvatarType(file.type)) return { ok: false, issue: "unreadable" };
  try {
    const decoded = await media.decode(file);
    try {
      const crop = avatarCrop(decoded.width, decoded.height);
      if (crop === "tooSmall") return { ok: false, issue: "tooSmall" };
      const { ctx, encode } = media.canvas(crop.out);
      drawAvatar(ctx, decoded.image, crop);
      const jpeg = await encode("image/jpeg", AVATAR_QUALITY);
      if (!jpeg) return { ok: false, issue: "unreadable" };
      const issue = checkEncodedAvatar(jpeg.type, jpeg.size);
      return issue ? { ok: false, issue } : { ok: true, jpeg };
    } finally {
      decoded.close?.();
    }
  } catch {
    return { ok: false, issue: "unreadable" };
  }
}

/** The web view's own decoding and canvas. */
export const browserAvatarMedia: AvatarMedia = {
  decode: async (file) => {
    const bitmap = await createImageBitmap(file);
    return { image: bitmap, width: bitmap.width, height: bitmap.height, close: () => bitmap.close() };
  },
  canvas: (side) => {
    const canvas = document.createElement("canvas");
    canvas.width = side;
    canvas.height = side;
    const ctx = canvas.getContext("2d", { alpha: false });
    if (!ctx) throw new Error("no 2d context");
    return { ctx, encode: (type, quality) => new Promise((resolve) => canvas.toBlob(resolve, type, quality)) };
  },
};
