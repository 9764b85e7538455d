import type { ReactNode } from "react";

export type ToastVariant = "default" | "destructive";

export interface ToastInput {
  title: ReactNode;
  description?: ReactNode;
  variant?: ToastVariant;
  /** Milliseconds until it closes by itself; Infinity keeps it until dismissed. */
  duration?: number;
  action?: ReactNode;
}

export interface ToastItem extends ToastInput {
  id: string;
  open: boolean;
}

export const DEFAULT_DURATION = 5000;
const LIMIT = 1;

type Listener = () => void;

let toasts: readonly ToastItem[] = [];
let counter = 0;
const listeners = new Set<Listener>();

function publish(next: readonly ToastItem[]): void {
  toasts = next;
  for (const listener of [...listeners]) listener();
}

export function getToasts(): readonly ToastItem[] {
  return toasts;
}

export function subscribeToasts(listener: Listener): () => void {
  listeners.add(listener);
  return () => {
    listeners.delete(listener);
  };
}

/** Closes one toast, or all when no id is given. */
export function dismiss(id?: string): void {
  publish(toasts.filter((item) => id !== undefined && item.id !== id));
}

export interface ToastHandle {
  id: string;
  dismiss: () => void;
  update: (next: Partial<ToastInput>) => void;
}

/** Shows a toast. The newest goes in front and only one is kept, so a new toast replaces the shown one. */
export function toast(input: ToastInput): ToastHandle {
  counter += 1;
  const id = String(counter);
  publish([{ ...input, id, open: true }, ...toasts].slice(0, LIMIT));
  return {
    id,
    dismiss: () => dismiss(id),
    update: (next) => publish(toasts.map((item) => (item.id === id ? { ...item, ...next } : item))),
  };
}
