import { invoke } from "./core";

// The shell's own services, reached through its reserved command names.

export type WindowOp = "minimize" | "toggle_maximize" | "close" | "is_maximized" | "start_drag";

export function windowOp<T = unknown>(op: WindowOp): Promise<T> {
  return invoke<T>("shell:window", { op });
}

/** The program's version without a leading "v" or "V". */
export async function appVersion(): Promise<string> {
  const raw = await invoke<unknown>("shell:app_version");
  const text = typeof raw === "string" ? raw : String(raw ?? "");
  return text.replace(/^[vV]/, "");
}

/** Opens an address in the system browser (or a path with the system's handler). */
export function openExternal(path: string, withProgram?: string): Promise<void> {
  const args: Record<string, unknown> = { path };
  if (withProgram !== undefined) args.with = withProgram;
  return invoke<void>("shell:open", args);
}
