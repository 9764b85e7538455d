import { useRef } from "react";
import { cx } from "./cx";
import { useCssVar } from "./useCssVar";

export interface ProgressProps {
  /** 0 to 100; absent for the indeterminate bar. */
  value?: number | null;
  className?: string;
  "aria-label"?: string;
}

export function clampPercent(value: number): number {
  if (!Number.isFinite(value)) return 0;
  return Math.min(100, Math.max(0, value));
}

export function Progress({ value, className, ...aria }: ProgressProps) {
  const fill = useRef<HTMLDivElement>(null);
  const known = typeof value === "number";
  const pct = known ? clampPercent(value) : 0;
  useCssVar(fill, "--progress-value", known ? `${pct}%` : null);
  return (
    <div
      role="progressbar"
      aria-valuemin={0}
      aria-valuemax={100}
      aria-valuenow={known ? Math.round(pct) : undefined}
      className={cx("progress", className)}
      {...aria}
    >
      {known ? <div ref={fill} className="progress__fill" /> : <div className="progress__bar" />}
    </div>
  );
}
