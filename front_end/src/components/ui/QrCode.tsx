import { useMemo } from "react";
import { encode } from "uqr";

export interface QrCodeProps {
  value: string;
  /** Drawn size in CSS pixels. */
  size: number;
  className?: string;
  label?: string;
}

/** A QR code of `value` at error-correction level M with a quiet zone of 4 modules, dark on white. */
export function QrCode({ value, size, className, label }: QrCodeProps) {
  const path = useMemo(() => {
    const qr = encode(value, { ecc: "M", boostEcc: false, border: 4 });
    let d = "";
    qr.data.forEach((row, y) =>
      row.forEach((dark, x) => {
        if (dark) d += `M${x} ${y}h1v1h-1z`;
      }),
    );
    return { d, modules: qr.size };
  }, [value]);
  return (
    <svg
      className={className}
      width={size}
      height={size}
      viewBox={`0 0 ${path.modules} ${path.modules}`}
      shapeRendering="crispEdges"
      role="img"
      aria-label={label}
    >
      <rect width={path.modules} height={path.modules} fill="#ffffff" />
      <path d={path.d} fill="#000000" />
    </svg>
  );
}
