import { useEffect, useState } from "react";
import { Check, Copy, X } from "lucide-react";
import { Button } from "../components/ui/Button";
import { Notice } from "../components/ui/Notice";
import { RadioGroup } from "../components/ui/Radio";
import { Spinner } from "../components/ui/Spinner";
import { t } from "../i18n/t";
import { folderKey, invalidCandidateLabel, leadLabel, type Lead } from "../library/candidates";
import { diagnosticsText, type DiagnosticLine, type TargetOption, type TargetStatus, type TargetView } from "../library/targets";

// The install target of a game page: the card with the situation the page
// is in, the option panel, the details for support and the status bar.

export function leadText(lead: Pick<Lead, "source" | "reason" | "label" | "evidence">): string {
  const label = leadLabel(lead);
  return "text" in label ? label.text : (t(label.key, label.name === null ? undefined : { name: label.name }) ?? "");
}

export function invalidOptionText(option: { path: string; evidence?: Lead["evidence"] }): string {
  const label = invalidCandidateLabel({ path: option.path, evidence: option.evidence ?? [] });
  return "text" in label ? label.text : (t(label.key, { name: label.name }) ?? "");
}

async function copyText(text: string): Promise<boolean> {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    return false;
  }
}

function CopyButton({ text, label }: { text: string; label: string }) {
  const [copied, setCopied] = useState(false);
  useEffect(() => {
    if (!copied) return;
    const timer = window.setTimeout(() => setCopied(false), 1500);
    return () => window.clearTimeout(timer);
  }, [copied]);
  return (
    <Button size="sm" variant="ghost" onClick={() => void copyText(text).then(setCopied)}>
      <Copy aria-hidden="true" />
      {copied ? t("target.copied") : label}
    </Button>
  );
}

export function DetailsToggle({ lines }: { lines: DiagnosticLine[] }) {
  const [open, setOpen] = useState(false);
  return (
    <div className="target-details">
      <Button size="sm" variant="link" aria-expanded={open} onClick={() => setOpen((o) => !o)}>
        {t("target.details")}
      </Button>
      {open ? (
        <div className="target-details__lines">
          <ul>
            {lines.map((l, i) => (
              <li key={i}>
                {l.label}：{l.value}
              </li>
            ))}
          </ul>
          <CopyButton text={diagnosticsText(lines)} label={t("details.copyAll") ?? ""} />
        </div>
      ) : null}
    </div>
  );
}

function OptionRadios({ options, chosen, onPick }: { options: TargetOption[]; chosen: string | null; onPick: (o: TargetOption) => void }) {
  return (
    <RadioGroup
      className="target-options"
      value={chosen === null ? null : folderKey(chosen)}
      options={options.map((o) => ({
        value: o.id,
        label: (
          <span className="target-option">
            <span>{o.label}</span>
            {o.hint ? <span className="muted">{o.hint}</span> : null}
            <span className="muted">{o.regionVerified ? t("path.cand.valid") : t("target.unverified")}</span>
          </span>
        ),
      }))}
      onValueChange={(id) => {
        const option = options.find((o) => o.id === id);
        if (option) onPick(option);
      }}
    />
  );
}

/** The card's two ways on when no folder is settled: pick one by hand, or search again. */
function PickActions({ pickLabel, onBrowse, onRescan }: { pickLabel: string | null; onBrowse: () => void; onRescan: () => void }) {
  return (
    <div className="target-card__actions">
      <Button size="sm" onClick={onBrowse}>
        {pickLabel}
      </Button>
      <Button size="sm" variant="outline" onClick={onRescan}>
        {t("path.rescan")}
      </Button>
    </div>
  );
}

export interface TargetCardProps {
  game: string;
  gameName: string;
  regionName: string;
  toolsOnly: boolean;
  view: TargetView;
  status: TargetStatus | null;
  chosen: string | null;
  diagnostics: DiagnosticLine[];
  pickError: string | null;
  onPick: (option: TargetOption) => void;
  onBrowse: () => void;
  onRescan: () => void;
  onConfirm: (option: TargetOption) => void;
  onGoRegion: (regionId: number) => void;
}

function optionsOf(view: TargetView): TargetOption[] {
  if (view.kind === "one" || view.kind === "invalid" || view.kind === "many") return view.options;
  if (view.kind === "none") return view.unverified;
  return [];
}

export function TargetCard(p: TargetCardProps) {
  const [panel, setPanel] = useState(false);
  const { view, status } = p;
  const options = optionsOf(view);
  const openPicker = () => (options.length > 0 ? setPanel(true) : p.onBrowse());
  useEffect(() => {
    if (!panel) return;
    const onKey = (e: KeyboardEvent) => e.key === "Escape" && setPanel(false);
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [panel]);
  const chosenOption = p.chosen === null ? undefined : options.find((o) => o.id === folderKey(p.chosen!));
  return (
    <section className="target-card" aria-label={t("target.label") ?? ""} data-target={view.kind} data-tier={status?.tier ?? ""}>
      <h2>{t("target.label")}</h2>
      {view.kind === "searching" || view.kind === "waitBusy" ? (
        <p>
          <Spinner /> {view.kind === "waitBusy" ? t("target.waitBusy", { game: p.gameName, region: view.busyRegionName }) : t("target.searching")}
        </p>
      ) : null}
      {(view.kind === "one" || view.kind === "invalid") && !panel ? (
        <>
          <p className="target-card__chosen">
            {view.kind === "one" ? <Check aria-hidden="true" /> : <X aria-hidden="true" />} {view.option.label}
            <span className="target-card__path">{view.option.path}</span>
            <Button size="sm" variant="ghost" onClick={() => setPanel(true)}>
              {t("common.change")}
            </Button>
            {view.kind === "invalid" ? (
              <Button size="sm" variant="ghost" onClick={p.onBrowse}>
                {t("path.browse")}
              </Button>
            ) : null}
          </p>
          {view.kind === "invalid" ? <Notice tone="warning">{t(`path.invalid.${view.reason}`, { game: p.gameName })}</Notice> : null}
        </>
      ) : null}
      {view.kind === "many" && !panel ? (
        <>
          <p>{t("target.many", { n: view.options.length, region: p.regionName })}</p>
          <OptionRadios options={view.options} chosen={p.chosen} onPick={p.onPick} />
          <Button size="sm" variant="link" onClick={p.onBrowse}>
            {t("target.many.other")}
          </Button>
        </>
      ) : null}
      {view.kind === "none" && !panel ? (
        <>
          <p>{t("target.none.title", { game: p.gameName, region: p.regionName })}</p>
          <p className="muted">{t(p.toolsOnly ? "target.none.body.tools" : "target.none.body")}</p>
          {view.unverified.length > 0 ? (
            <>
              <p>{t("target.none.unverified")}</p>
              <OptionRadios options={view.unverified} chosen={p.chosen} onPick={p.onPick} />
            </>
          ) : null}
          <PickActions pickLabel={t("target.pick")} onBrowse={p.onBrowse} onRescan={p.onRescan} />
        </>
      ) : null}
      {view.kind === "lead" ? (
        <>
          <p>{t("target.lead.title", { game: p.gameName, region: p.regionName })}</p>
          <p className="muted">{t("target.lead.body")}</p>
          <ul className="target-leads">
            {view.leads.map((l) => (
              <li key={l.id}>
                {leadText(l)} · {t(`target.lead.reason.${l.reason}`)}
              </li>
            ))}
          </ul>
          {view.invalid.length > 0 ? (
            <>
              <p>{t("target.lead.invalidTitle")}</p>
              <ul className="target-leads">
                {view.invalid.map((o) => (
                  <li key={o.id}>
                    {o.label} · {t(`target.lead.invalid.${o.reason ?? "checkFailed"}`)}
                  </li>
                ))}
              </ul>
            </>
          ) : null}
          <PickActions pickLabel={t("target.lead.pick")} onBrowse={p.onBrowse} onRescan={p.onRescan} />
          <DetailsToggle lines={p.diagnostics} />
        </>
      ) : null}
      {panel ? (
        <div className="target-panel" data-panel="options">
          <OptionRadios options={options} chosen={p.chosen} onPick={p.onPick} />
          {chosenOption ? (
            <p className="target-card__path">
              {chosenOption.path}
              <CopyButton text={chosenOption.path} label={t("target.copyPath") ?? ""} />
            </p>
          ) : null}
          <div className="target-card__actions">
            <Button size="sm" onClick={() => setPanel(false)}>
              {t("common.done")}
            </Button>
            <Button size="sm" variant="outline" onClick={p.onBrowse}>
              {t("path.browseOther")}
            </Button>
            <Button size="sm" variant="outline" onClick={p.onRescan}>
              {t("path.rescan")}
            </Button>
          </div>
          <DetailsToggle lines={p.diagnostics} />
        </div>
      ) : null}
      {p.pickError ? <Notice tone="warning">{p.pickError}</Notice> : null}
      <StatusBar {...p} openPicker={openPicker} />
    </section>
  );
}

function StatusBar(p: TargetCardProps & { openPicker: () => void }) {
  const { status, view } = p;
  if (status === null || status.tier === "confident") return null;
  const repick = (
    <Button size="sm" variant="outline" onClick={p.openPicker}>
      {t("target.status.repick")}
    </Button>
  );
  if (status.tier === "unverified") {
    const one = view.kind === "one" ? view.option : null;
    return (
      <div className="target-status" data-status="unverified">
        <p>{one ? t("target.status.unverified", { target: one.placeLabel || one.label, region: p.regionName }) : t("target.status.unverified.noLabel", { region: p.regionName })}</p>
        <Button size="sm" disabled={!status.canConfirm || !one} onClick={() => one && p.onConfirm(one)}>
          {t("target.status.confirm", { region: p.regionName })}
        </Button>
        <Button size="sm" variant="outline" onClick={p.openPicker}>
          {t("target.status.other")}
        </Button>
      </div>
    );
  }
  const problem = status.problem;
  if (problem.kind === "gameRunning") return <Notice tone="info">{t("blocker.gameRunning")}</Notice>;
  if (problem.kind === "otherRegion") {
    if (problem.regionId === null) {
      return (
        <div className="target-status" data-status="unsupported">
          <strong>{t("target.status.unsupported.title")}</strong>
          <p>{t("target.status.unsupported.body")}</p>
          {repick}
        </div>
      );
    }
    const otherRegion = problem.regionId;
    return (
      <div className="target-status" data-status="otherRegion">
        <strong>{t("target.status.otherRegion.title", { region: problem.regionName })}</strong>
        <p>{t("target.status.otherRegion.body", { region: problem.regionName, platform: problem.platformName ? `${problem.platformName} ` : "" })}</p>
        <Button size="sm" onClick={() => p.onGoRegion(otherRegion)}>
          {t("target.status.goRegion", { region: problem.regionName })}
        </Button>
        {repick}
      </div>
    );
  }
  if (problem.kind === "invalidDir") {
    return (
      <div className="target-status" data-status="invalidDir">
        <strong>{t(`target.status.invalid.${problem.reason}`)}</strong>
        <p>{t("target.status.invalid.body")}</p>
        {repick}
      </div>
    );
  }
  // No folder: the card already says so and offers the picker.
  return null;
}
