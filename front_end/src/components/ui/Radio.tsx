import { useRef, type KeyboardEvent, type ReactNode } from "react";
import { cx } from "./cx";

export interface RadioOption<T extends string> {
  value: T;
  label: ReactNode;
  disabled?: boolean;
}

export interface RadioGroupProps<T extends string> {
  value: T | null;
  options: ReadonlyArray<RadioOption<T>>;
  onValueChange: (value: T) => void;
  inline?: boolean;
  className?: string;
  "aria-label"?: string;
}

/** The next enabled option from `from` in direction `step`, wrapping round; -1 when none is enabled. */
export function nextEnabled(disabled: readonly boolean[], from: number, step: 1 | -1): number {
  const n = disabled.length;
  for (let i = 1; i <= n; i += 1) {
    const at = (((from + step * i) % n) + n) % n;
    if (!disabled[at]) return at;
  }
  return -1;
}

export function RadioGroup<T extends string>({ value, options, onValueChange, inline, className, ...aria }: RadioGroupProps<T>) {
  const refs = useRef<Array<HTMLButtonElement | null>>([]);
  const onKeyDown = (event: KeyboardEvent, index: number) => {
    const step = event.key === "ArrowDown" || event.key === "ArrowRight" ? 1 : event.key === "ArrowUp" || event.key === "ArrowLeft" ? -1 : 0;
    if (step === 0) return;
    event.preventDefault();
    const target = nextEnabled(options.map((o) => !!o.disabled), index, step);
    if (target >= 0) refs.current[target]?.focus();
  };
  const focusable = options.findIndex((o) => o.value === value && !o.disabled);
  return (
    <div role="radiogroup" className={cx("radio-group", inline && "radio-group--inline", className)} {...aria}>
      {options.map((option, index) => (
        <button
          key={option.value}
          ref={(el) => {
            refs.current[index] = el;
          }}
          type="button"
          role="radio"
          aria-checked={option.value === value}
          disabled={option.disabled}
          tabIndex={index === (focusable >= 0 ? focusable : 0) ? 0 : -1}
          className="radio"
          onClick={() => onValueChange(option.value)}
          onKeyDown={(e) => onKeyDown(e, index)}
        >
          <span className="radio__dot" aria-hidden="true" />
          <span>{option.label}</span>
        </button>
      ))}
    </div>
  );
}
