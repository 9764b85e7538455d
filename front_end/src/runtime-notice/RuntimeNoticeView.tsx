import { useEffect } from "react";
import { t } from "../i18n/t";

/** The small notice window's view: a transparent document with the notice text. */
export default function RuntimeNoticeView() {
  useEffect(() => {
    document.documentElement.setAttribute("data-runtime-notice", "");
  }, []);
  return (
    <div className="runtime-notice">
      <p>{t("runtime.notice.body")}</p>
    </div>
  );
}
