import { forwardRef, type ChangeEvent, type InputHTMLAttributes } from "react";
import { cx } from "./cx";

export const Input = forwardRef<HTMLInputElement, InputHTMLAttributes<HTMLInputElement>>(function Input(
  { className, type = "text", ...rest },
  ref,
) {
  return <input ref={ref} type={type} className={cx("input", className)} {...rest} />;
});

/** Keeps the digits of a typed or pasted code, at most six. */
export function codeDigits(value: string): string {
  return value.replace(/\D+/g, "").slice(0, 6);
}

export interface CodeInputProps extends Omit<InputHTMLAttributes<HTMLInputElement>, "value" | "onChange"> {
  value: string;
  onValueChange: (value: string) => void;
}

/** The verification-code field: digits only, at most six, numeric keyboard, one-time-code autofill. */
export const CodeInput = forwardRef<HTMLInputElement, CodeInputProps>(function CodeInput(
  { value, onValueChange, ...rest },
  ref,
) {
  return (
    <Input
      ref={ref}
      inputMode="numeric"
      autoComplete="one-time-code"
      maxLength={6}
      {...rest}
      value={value}
      onChange={(e: ChangeEvent<HTMLInputElement>) => onValueChange(codeDigits(e.target.value))}
    />
  );
});
