import { describe, expect, it } from "vitest";
import { avatarCrop, checkEncodedAvatar, processAvatar, type AvatarCanvas, type AvatarMedia } from "./avatar";

/** Media that "decode" a picture of the given size and record every drawing call. */
function recordingMedia(width: number, height: number, encoded: { type: string; size: number } | null | "throws") {
  const drawn: string[] = [];
  let closed = 0;
  const media: AvatarMedia = {
    decode: async () => {
      if (encoded === "throws") throw new Error("broken picture");
      return { image: {} as CanvasImageSource, width, height, close: () => (closed += 1) };
    },
    canvas: (side) => {
      drawn.push(`canvas ${side}`);
      const ctx: AvatarCanvas = {
        fillStyle: "",
        fillRect: (x, y, w, h) => drawn.push(`fill ${String(ctx.fillStyle)} ${x},${y},${w},${h}`),
        drawImage: (_i, sx, sy, sw, sh, dx, dy, dw, dh) => drawn.push(`draw ${sx},${sy},${sw},${sh} -> ${dx},${dy},${dw},${dh}`),
      };
      return { ctx, encode: async () => (encoded && encoded !== "throws" ? new Blob([new Uint8Array(encoded.size)], { type: encoded.type }) : null) };
    },
  };
  return { media, drawn, closed: () => closed };
}

describe("avatar processing", () => {
  it("takes the centred square and scales it to at most 512", () => {
    const cases: Array<[number, number, ReturnType<typeof avatarCrop>]> = [
      [63, 500, "tooSmall"],
      [64, 64, { sx: 0, sy: 0, side: 64, out: 64 }],
      [4000, 3000, { sx: 500, sy: 0, side: 3000, out: 512 }],
      [300, 701, { sx: 0, sy: 200, side: 300, out: 300 }],
      [0, 0, "tooSmall"],
    ];
    for (const [w, h, expected] of cases) expect(avatarCrop(w, h), `${w}x${h}`).toEqual(expected);
  });

  it("flattens onto white before drawing, and checks the encoded result", async () => {
    const big = recordingMedia(4000, 3000, { type: "image/jpeg", size: 1000 });
    const done = await processAvatar(new Blob(["x"], { type: "image/png" }), big.media);
    expect(done.ok).toBe(true);
    expect(big.drawn).toEqual(["canvas 512", "fill #ffffff 0,0,512,512", "draw 500,0,3000,3000 -> 0,0,512,512"]);
    expect(big.closed()).toBe(1);

    const cases: Array<[string, string, number, number, { type: string; size: number } | null | "throws", string]> = [
      ["gif refused unread", "image/gif", 100, 100, { type: "image/jpeg", size: 10 }, "unreadable"],
      ["too small", "image/jpeg", 63, 500, { type: "image/jpeg", size: 10 }, "tooSmall"],
      ["encoder gave png", "image/webp", 100, 100, { type: "image/png", size: 10 }, "unreadable"],
      ["encoder gave nothing", "", 100, 100, null, "unreadable"],
      ["over 2 MiB", "image/jpeg", 100, 100, { type: "image/jpeg", size: 2 * 1024 * 1024 + 1 }, "tooLarge"],
      ["decoding failed", "image/png", 100, 100, "throws", "unreadable"],
    ];
    for (const [name, type, w, h, encoded, issue] of cases) {
      const { media } = recordingMedia(w, h, encoded);
      expect(await processAvatar(new Blob(["x"], { type }), media), name).toEqual({ ok: false, issue });
    }
    expect(checkEncodedAvatar("image/jpeg", 2 * 1024 * 1024)).toBeNull();
  });
});
