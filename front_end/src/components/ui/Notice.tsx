import type { ReactNode } from "react";
import { AlertTriangle, CircleCheck, CircleX, Info } from "lucide-react";
import { cx } from "./cx";

export type NoticeTone = "info" | "warning" | "destructive" | "success";

const ICONS = { info: Info, warning: AlertTriangle, destructive: CircleX, success: CircleCheck } as const;

export interface NoticeProps {
  tone?: NoticeTone;
  children: ReactNode;
  action?: ReactNode;
  className?: string;
}

export function Notice({ tone = "info", children, action, className }: NoticeProps) {
  const Icon = ICONS[tone];
  return (
    <div className={cx("notice", `notice--${tone}`, className)} role={tone === "destructive" ? "alert" : "status"}>
      <Icon aria-hidden="true" />
      <div className="notice__text">{children}</div>
      {action ? <div className="notice__action">{action}</div> : null}
    </div>
  );
}
