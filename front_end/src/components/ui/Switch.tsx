import { Loader2 } from "lucide-react";
import { cx } from "./cx";

export interface SwitchProps {
  checked: boolean;
  onCheckedChange: (checked: boolean) => void;
  disabled?: boolean;
  busy?: boolean;
  id?: string;
  className?: string;
  "aria-label"?: string;
  "aria-labelledby"?: string;
  "aria-describedby"?: string;
}

export function Switch({ checked, onCheckedChange, disabled, busy, className, ...aria }: SwitchProps) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={checked}
      aria-busy={busy || undefined}
      disabled={disabled}
      className={cx("switch", className)}
      onClick={() => onCheckedChange(!checked)}
      {...aria}
    >
      <span className="switch__thumb">{busy ? <Loader2 className="animate-spin" aria-hidden="true" /> : null}</span>
    </button>
  );
}
