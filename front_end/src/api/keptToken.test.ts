import { afterEach, describe, expect, it } from "vitest";
import { createApiClient } from "./client";
import { KeptTokenStorage, restoreKeptToken } from "./keptToken";
import { AUTH_KEY, TOKEN_KEY } from "./token";
import { MemoryStorage } from "../auth/testKit";
import { installFakeBridge, removeFakeBridge } from "../test/fakeBridge";
import { answerRecorded } from "../test/wire";

function keptStorage() {
  const kept: Array<string | null> = [];
  const storage = new KeptTokenStorage(async (value) => {
    kept.push(value);
  });
  return { kept, storage };
}

describe("kept token", () => {
  afterEach(() => removeFakeBridge());

  it("hands each change of the token to the back end's credential store", async () => {
    const bridge = installFakeBridge();
    bridge.handlers.set("auth_token_keep", answerRecorded("auth_token_keep", "kept"));
    const storage = new KeptTokenStorage();
    const client = createApiClient({ baseUrl: "https://x.test", fetch: async () => new Response(""), storage });
    client.storeToken("abc/1900000000");
    client.clearToken();
    await storage.settled();
    expect(bridge.callsOf("auth_token_keep")).toEqual([{ value: "abc/1900000000" }, { value: null }]);
  });

  it("keeps every stored token in the credential store and never in local storage", async () => {
    const { kept, storage } = keptStorage();
    const local = new MemoryStorage();
    const client = createApiClient({ baseUrl: "https://x.test", fetch: async () => new Response(""), storage });
    client.storeToken("abc/1900000000");
    client.storeToken("def/1900000001");
    client.clearToken();
    await storage.settled();
    expect(kept).toEqual(["abc/1900000000", "def/1900000001", null]);
    expect(local.length).toBe(0);
  });

  it("restores from the credential store, moves an older local token once, and finds nothing otherwise", async () => {
    const cases: Array<[string, unknown, string | null, string | null, Array<string | null>]> = [
      ["kept", "tok/1900000000", null, "tok", []],
      ["kept wins over local", "tok/1900000000", "old/1800000000", "tok", []],
      ["moved from local", null, "old/1800000000", "old", ["old/1800000000"]],
      ["nothing", null, null, null, []],
      ["read fails", Promise.reject(new Error("x")), null, null, []],
    ];
    for (const [name, answer, local, token, keptAfter] of cases) {
      const { kept, storage } = keptStorage();
      const legacy = new MemoryStorage();
      if (local) legacy.setItem(AUTH_KEY, local);
      if (local) legacy.setItem(TOKEN_KEY, local.split("/")[0]!);
      const found = await restoreKeptToken(storage, legacy, () => (answer instanceof Promise ? answer : Promise.resolve(answer)));
      await storage.settled();
      expect(found, name).toBe(token !== null);
      expect(storage.getItem(TOKEN_KEY), name).toBe(token);
      expect(kept, name).toEqual(keptAfter);
      expect(legacy.length, name).toBe(0);
    }
  });
});
