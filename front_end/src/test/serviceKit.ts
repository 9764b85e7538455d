// The maker's web service as the front end's tests meet it: `fetch` stubbed
// to answer each GET whose path ends with one of the given paths with that
// path's data in the service's envelope, and 404 otherwise.
//
// The longest matching path answers, so "…/languagePacks/versions/latest"
// is never taken for a shorter path it ends with. The paths asked (as the
// answering path, or the whole path when none answers) are kept in order.
import { vi } from "vitest";

const json = { "content-type": "application/json" };

export function serveApi(answers: Record<string, unknown>): string[] {
  const asked: string[] = [];
  vi.stubGlobal("fetch", async (input: RequestInfo | URL) => {
    const path = new URL(String(input)).pathname.replace(/^\/+/, "");
    const found = Object.keys(answers)
      .filter((p) => path.endsWith(p))
      .sort((a, b) => b.length - a.length)[0];
    asked.push(found ?? path);
    return found
      ? new Response(JSON.stringify({ data: answers[found] }), { status: 200, headers: json })
      : new Response(JSON.stringify({ message: "not found" }), { status: 404, headers: json });
  });
  return asked;
}
