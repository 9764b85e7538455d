import { useRef } from "react";
import { t } from "../../i18n/t";
import { useThemeStore } from "../../theme";
import { cx } from "./cx";
import { useCssVar } from "./useCssVar";

/** Image height in rem for a cap height in pixels: max(24, cap × 1.25) px. */
export function wordmarkHeightRem(capHeight: number): number {
  return Math.max(24, capHeight * 1.25) / 16;
}

export function Wordmark({ capHeight, className }: { capHeight: number; className?: string }) {
  const dark = useThemeStore((s) => s.resolved === "dark");
  const ref = useRef<HTMLImageElement>(null);
  useCssVar(ref, "--wordmark-height", `${wordmarkHeightRem(capHeight)}rem`);
  return (
    <img
      ref={ref}
      src={dark ? "/brand/wordmark-dark.svg" : "/brand/wordmark-light.svg"}
      alt={t("app.name") ?? ""}
      draggable={false}
      className={cx("wordmark", className)}
    />
  );
}
