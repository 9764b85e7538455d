import { createContext, useContext, useEffect, useState, type ReactNode } from "react";
import { createPortal } from "react-dom";
import { t } from "../i18n/t";
import { optionsColumnWidth } from "../game/toolPages";

// The localization-options column beside the tools section. On a wide
// window a panel places its choices there instead of inside its card:
// it asks for the column with useOptionsColumn() and renders into the
// element it gets (through a portal), or inline when it gets none. The
// column is shown only while something is placed in it.

interface ColumnSlot {
  slot: HTMLElement | null;
  claim: () => () => void;
}

const OptionsContext = createContext<ColumnSlot | null>(null);

/** The window's width, following resizes. */
export function useWindowWidth(): number {
  const [width, setWidth] = useState(() => window.innerWidth);
  useEffect(() => {
    const onResize = () => setWidth(window.innerWidth);
    window.addEventListener("resize", onResize);
    return () => window.removeEventListener("resize", onResize);
  }, []);
  return width;
}

/** The column's element to render into while the caller is shown; null when the window is too narrow. */
export function useOptionsColumn(): HTMLElement | null {
  const column = useContext(OptionsContext);
  const claim = column?.claim;
  useEffect(() => claim?.(), [claim]);
  return column?.slot ?? null;
}

/** Renders `children` into the options column when the page shows one, else where it stands. */
export function InOptionsColumn({ children }: { children: ReactNode }) {
  const slot = useOptionsColumn();
  return slot ? createPortal(children, slot) : <>{children}</>;
}

/** Lays out `children` with the options column beside them when the window is wide enough. */
export function OptionsColumnFrame({ windowWidth, className, children }: { windowWidth: number; className?: string; children: ReactNode }) {
  const [claims, setClaims] = useState(0);
  const [slot, setSlot] = useState<HTMLElement | null>(null);
  const [value] = useState(() => ({
    claim: () => {
      setClaims((n) => n + 1);
      return () => setClaims((n) => n - 1);
    },
  }));
  const width = optionsColumnWidth(windowWidth);
  const shown = width !== "none" && claims > 0;
  const context: ColumnSlot = { slot: shown ? slot : null, claim: value.claim };
  return (
    <OptionsContext.Provider value={context}>
      <div className={["options-frame", className].filter(Boolean).join(" ")} data-options={shown ? width : "none"}>
        <div className="options-frame__main">{children}</div>
        {shown ? (
          <aside className={`options-column options-column--${width}`}>
            <h3>{t("game.options.localization")}</h3>
            <div className="options-column__slot" ref={setSlot} />
            <p className="options-column__note muted">{t("game.options.note")}</p>
          </aside>
        ) : null}
      </div>
    </OptionsContext.Provider>
  );
}
