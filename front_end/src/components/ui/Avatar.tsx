import { useRef, useState } from "react";
import { cx } from "./cx";
import { useCssVar } from "./useCssVar";

/** The default picture for an account: |id| mod 6, 0 when the id is not an integer. */
export function defaultAvatarIndex(accountId: unknown): number {
  if (typeof accountId !== "number" || !Number.isInteger(accountId)) return 0;
  return Math.abs(accountId) % 6;
}

export function defaultAvatarUrl(accountId: unknown): string {
  return `/brand/avatars/avatar-${defaultAvatarIndex(accountId)}.svg`;
}

export interface AvatarProps {
  src?: string | null;
  accountId?: number | null;
  size: number;
  alt: string;
  className?: string;
}

export function Avatar({ src, accountId, size, alt, className }: AvatarProps) {
  const trimmed = (src ?? "").trim();
  const [failed, setFailed] = useState<string | null>(null);
  const ref = useRef<HTMLImageElement>(null);
  useCssVar(ref, "--avatar-size", `${size}px`);
  // Remembering which address failed gives a new address a fresh chance.
  const useOwn = trimmed !== "" && failed !== trimmed;
  return (
    <img
      ref={ref}
      src={useOwn ? trimmed : defaultAvatarUrl(accountId)}
      alt={alt}
      width={size}
      height={size}
      draggable={false}
      className={cx("avatar", className)}
      onError={useOwn ? () => setFailed(trimmed) : undefined}
    />
  );
}
