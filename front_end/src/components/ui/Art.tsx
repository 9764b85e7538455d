import { useState, type ReactNode } from "react";

// A picture of the library (a cover, a hero, a promotion) drawn from the
// first of its sources that loads. Art comes from caches and services this
// program does not control, so a source may name bytes no browser decodes;
// such a source is skipped, and when none is left the caller's fall-back is
// drawn — never the web view's broken-image mark.

export interface ArtProps {
  /** Addresses in order of preference; empty ones are skipped. */
  sources: ReadonlyArray<string | null | undefined>;
  className?: string;
  /** What stands in when no source loads. */
  fallback: ReactNode;
}

export function Art({ sources, className, fallback }: ArtProps) {
  const usable = sources.filter((s): s is string => typeof s === "string" && s !== "");
  const [failed, setFailed] = useState<ReadonlySet<string>>(() => new Set());
  const source = usable.find((s) => !failed.has(s));
  if (source === undefined) return <>{fallback}</>;
  return (
    <img
      className={className}
      src={source}
      alt=""
      draggable={false}
      onError={() => setFailed((known) => new Set(known).add(source))}
    />
  );
}
