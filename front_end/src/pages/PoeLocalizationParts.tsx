import { useMemo, useState } from "react";
import { Button } from "../components/ui/Button";
import { Dialog } from "../components/ui/Dialog";
import { Notice } from "../components/ui/Notice";
import { RadioGroup } from "../components/ui/Radio";
import { openExternal } from "../ipc/shell";
import { settings } from "../settings";
import { t } from "../i18n/t";
import { taskRunning, type LocalizationController, type LocalizationState, type Plan } from "../game/localization";
import { poePlanLanguage } from "../game/poeAdapters";
import { folderKey } from "../game/localizationTarget";
import {
  describePoePack,
  installedLanguage,
  isLegacyClient,
  isPartialInstall,
  packageRefreshPossible,
  peakMemoryText,
  planAllowed,
  poeCanRestore,
  poeVersionCard,
  statusShowsNone,
  type PoeVersionFacts,
  SetupAcknowledgements,
  versionMismatchNotice,
  type PoeGame,
  type PoeLanguage,
} from "../game/poeLocalization";

// The parts of the localization card only the two Path of Exile games show:
// the language chooser with its notices, the switch note, the rollback and
// download-cancel buttons, the in-game setup guide and the community
// alternative. They read the folder's status from the controller.

const languageName = (language: PoeLanguage) => t(language === "zh-CN" ? "poe.language.cn" : "poe.language.tw") ?? language;

export function legacyOf(game: PoeGame, controller: LocalizationController, state: LocalizationState): boolean {
  const adapter = controller.adapter as { clientTypes?: Map<string, string> };
  const path = state.target.path;
  const type = path && adapter.clientTypes ? (adapter.clientTypes.get(folderKey(path)) ?? null) : null;
  return isLegacyClient(game, type, state.poeStatus);
}

function planFacts(game: PoeGame, plan: Plan) {
  const language = poePlanLanguage(plan);
  return language ? { language, method: describePoePack(game, plan.pack.downloadURL).method } : null;
}

export interface PoeChooserProps {
  game: PoeGame;
  controller: LocalizationController;
  state: LocalizationState;
  disabled: boolean;
}

/** The language chooser and the notices under it. */
export function PoeLanguageChooser({ game, controller, state, disabled }: PoeChooserProps) {
  const legacy = legacyOf(game, controller, state);
  const status = state.poeStatus;
  const read = state.poeStatusState === "ready";
  const installed = installedLanguage(status) ?? (game === "poe2" && isPartialInstall(status) ? "zh-CN" : null);
  const languages: PoeLanguage[] = game === "poe1" ? ["zh-CN", "zh-TW"] : ["zh-CN"];
  const planOf = (language: PoeLanguage) => state.plans.list.find((p) => poePlanLanguage(p) === language) ?? null;
  const selected = state.plans.list.find((p) => p.packId === state.packId) ?? null;
  const selectedLanguage = selected ? poePlanLanguage(selected) : null;
  const reason = status?.cn.reason ?? null;
  const cnPlan = planOf("zh-CN");
  const canRecheck = !disabled && (legacy || (read && cnPlan?.pack.downloadURL !== undefined && packageRefreshPossible(game, status)));
  const options = languages.map((language) => {
    const plan = planOf(language);
    const facts = plan ? planFacts(game, plan) : null;
    const enabled = plan !== null && facts !== null && (legacy ? facts.language === "zh-TW" && facts.method === "traditional" : read && planAllowed(game, false, status, facts));
    const tags: string[] = [];
    if (installed === language) tags.push("plan.installedTag");
    if (language === "zh-CN") {
      if (legacy) tags.push("poe.unsupported");
      else if (game === "poe2" && (reason === "epicReadOnly" || reason === "ggpkUnsupported")) tags.push("poe2.readonly.tag");
      else if (reason === "missingCompatiblePackage") tags.push("poe.cn.pending");
    }
    return {
      value: plan ? String(plan.packId) : `none-${language}`,
      disabled: !enabled || disabled,
      label: (
        <span data-language={language}>
          {languageName(language)}
          {tags.map((tag) => (
            <span key={tag} className="tag">
              {t(tag)}
            </span>
          ))}
        </span>
      ),
    };
  });
  const notices: Array<{ key: string; tone: "info" | "warning"; params?: Record<string, string> }> = [];
  if (legacy) notices.push({ key: "poe.unsupported.body", tone: "info" }, { key: "poe.cn.pending.tw", tone: "info" });
  if (game === "poe2") {
    const byReason: Record<string, [string, "info" | "warning"]> = {
      epicReadOnly: ["poe2.readonly.epic", "info"],
      ggpkUnsupported: ["poe2.readonly.official", "info"],
      unrecognizedClient: ["poe2.readonly.unrecognized", "warning"],
      steamVerifyRequired: ["poe2.error.steamVerifyRequired", "warning"],
      missingIndex: ["poe2.error.missingIndex", "warning"],
      unsupportedRecipe: ["poe.error.incompatible", "warning"],
    };
    const row = reason ? byReason[reason] : undefined;
    if (row) notices.push({ key: row[0], tone: row[1] });
  }
  if (!legacy && reason === "missingCompatiblePackage") {
    notices.push({ key: "poe.cn.pending.body", tone: "info" });
    if (game === "poe1") notices.push({ key: "poe.cn.pending.tw", tone: "info" });
  }
  const readOnly = reason === "epicReadOnly" || reason === "ggpkUnsupported";
  if (game === "poe2" && status?.mechanism === "bundles2" && !readOnly && status.region !== "epic" && !["unrecognizedClient", "missingIndex", "steamVerifyRequired"].includes(reason ?? "")) {
    notices.push({ key: "poe2.notice.peakMemory", tone: "info", params: { memory: peakMemoryText(status) } });
  }
  const mismatch = versionMismatchNotice(status, selectedLanguage);
  if (mismatch) {
    const key = mismatch.installed
      ? mismatch.languageSlotSkipped
        ? "notice.languageSlotSkipped.installed"
        : "notice.versionMismatch.installed"
      : mismatch.languageSlotSkipped
        ? "notice.languageSlotSkipped"
        : mismatch.legacyPackageUnverifiedSources
          ? "notice.versionMismatch.legacy"
          : "notice.versionMismatch";
    notices.push({ key, tone: mismatch.installed ? "info" : "warning", params: { count: String(mismatch.skippedCount) } });
  }
  if (game === "poe1" && !legacy && status?.tw.reason === "restoreRequired") notices.push({ key: "poe.error.restoreRequired", tone: "warning" });
  const switchNote = installed !== null && selectedLanguage !== null && installed !== selectedLanguage;
  return (
    <div className="loc-panel__plan" data-poe-chooser={game}>
      <span className="muted">{t("setup.plan")}</span>
      <RadioGroup
        inline
        aria-label={t("setup.plan") ?? ""}
        value={state.packId === null ? null : String(state.packId)}
        options={options}
        onValueChange={(v) => {
          if (!v.startsWith("none-")) controller.selectPlan(Number(v));
        }}
      />
      <Button
        size="sm"
        variant="ghost"
        disabled={!canRecheck}
        onClick={() => {
          void (async () => {
            // The region's package is fetched again (not on the legacy client), then the plans.
            if (!legacy && cnPlan !== null) {
              await controller.refreshPackage(cnPlan.packId);
            } else {
              await controller.readStatus();
            }
            if (state.regionId !== null) await controller.loadPlans(state.regionId);
          })();
        }}
      >
        {t("plan.recheck")}
      </Button>
      {notices.map((n) => (
        <Notice key={n.key} tone={n.tone}>
          {t(n.key, n.params)}
        </Notice>
      ))}
      {switchNote ? <Notice tone="info">{t("poe.switch.note", { installed: languageName(installed), selected: languageName(selectedLanguage) })}</Notice> : null}
      {!legacy && state.poeStatusState === "error" ? (
        <Notice
          tone="warning"
          action={
            <Button size="sm" variant="outline" onClick={() => void controller.readStatus()}>
              {t("common.retry")}
            </Button>
          }
        >
          {t("plan.error")}
        </Notice>
      ) : null}
    </div>
  );
}

export interface PoeActionsProps {
  game: PoeGame;
  controller: LocalizationController;
  state: LocalizationState;
  gameRunning: boolean;
  busyElsewhere: boolean;
  maintenance: boolean;
}

/** The rollback button, naming the newest rollback version. */
export function PoeActions({ game, controller, state, gameRunning, busyElsewhere, maintenance }: PoeActionsProps) {
  const running = taskRunning(state.task);
  const legacy = legacyOf(game, controller, state);
  const newest = state.poeStatus?.rollbackVersions[0] ?? null;
  // Rolling back needs what a restore needs, a read status and no pending recovery.
  const restorable = poeCanRestore(state.poeStatus, state.installed !== null, state.hasBackup) && !statusShowsNone(state.poeStatus);
  const canRollback =
    newest !== null && !running && !gameRunning && !busyElsewhere && !maintenance && state.poeStatusState === "ready" && state.target.status === "valid" && !state.poeRecoveryRequired && restorable;
  return (
    <>
      {!legacy && newest !== null && state.target.status === "valid" ? (
        <Button variant="outline" disabled={!canRollback} data-poe-rollback={newest} onClick={() => void controller.rollback(newest)}>
          {t("poe.action.rollback", { version: newest })}
        </Button>
      ) : null}
    </>
  );
}

export interface PoeSetupProps {
  controller: LocalizationController;
  state: LocalizationState;
  storage: Storage | null;
}

/** The in-game setup guide of Path of Exile 1 with an installed language. */
export function PoeSetupGuide({ controller, state, storage }: PoeSetupProps) {
  const acks = useMemo(() => new SetupAcknowledgements(storage), [storage]);
  const [open, setOpen] = useState(false);
  const [, bump] = useState(0);
  const language = installedLanguage(state.poeStatus);
  const path = state.target.path;
  const legacy = legacyOf("poe1", controller, state);
  const endedAt = state.task.status === "success" && state.task.kind === "install" ? (state.task.lastEventAt ?? 0) : null;
  if (language === null || path === null) return null;
  if (endedAt !== null && !open && !acks.isAcknowledged(path, language) && acks.openFor(path, language, endedAt)) queueMicrotask(() => setOpen(true));
  const acknowledged = acks.isAcknowledged(path, language);
  return (
    <div className="loc-panel__setup" data-poe-setup={acknowledged ? "acknowledged" : "pending"}>
      <span className="loc-panel__setup-label muted">{t("poe.setup.label")}</span>
      <span>{[t("poe.setup.display", { language: languageName(language) }), t("poe.setup.chat")].join(" · ")}</span>
      <span className="muted">{acknowledged ? t("poe.setup.reminder") : t("poe.setup.pending")}</span>
      <Button size="sm" variant="outline" onClick={() => setOpen(true)}>
        {t("poe.setup.open")}
      </Button>
      <Dialog
        open={open}
        onOpenChange={setOpen}
        title={t("poe.setup.title")}
        footer={
          <Button
            onClick={() => {
              acks.acknowledge(path, language);
              setOpen(false);
              bump((n) => n + 1);
            }}
          >
            {t("poe.setup.done")}
          </Button>
        }
      >
        <ol>
          <li>{t(legacy ? "poe.setup.displayStep.official" : "poe.setup.displayStep", { language: languageName(language) })}</li>
          <li>{t(language === "zh-CN" ? "poe.setup.chatStep.cn" : "poe.setup.chatStep.tw")}</li>
        </ol>
        <Notice tone="warning">{t("poe.setup.warning")}</Notice>
      </Dialog>
    </div>
  );
}

/** The community alternative of Path of Exile 1: a closed disclosure. */
export function PoeCommunityAlternative() {
  const address = settings.poeCommunityTutorialUrl;
  return (
    <details className="loc-panel__other" data-poe-chronicle>
      <summary>
        {t("tool.other.label")} · {t("poe.chronicle.title")} <span className="tag">{t("poe.chronicle.tag")}</span>
      </summary>
      <p>{t("poe.chronicle.body")}</p>
      <Button size="sm" variant="outline" disabled={address === ""} onClick={() => void openExternal(address).catch(() => {})}>
        {t("poe.chronicle.open")}
      </Button>
      <p className="muted">{t("poe.chronicle.note")}</p>
    </details>
  );
}

export interface PoeVersionCardProps {
  state: LocalizationState;
  facts: PoeVersionFacts;
  /** The chosen region's latest version, or null. */
  latest: { version: string; releaseAt: number } | null;
  releasedAt: (seconds: number) => string | null;
}

/** The version card of a bundle client: what the folder's status says is installed, and the latest version. */
export function PoeVersionCardView({ state, facts, latest, releasedAt }: PoeVersionCardProps) {
  const card = poeVersionCard(state.poeStatus, facts);
  const date = latest ? releasedAt(latest.releaseAt) : null;
  return (
    <div className="loc-panel__version-card" data-poe-version>
      <div className="loc-panel__version-head">
        <strong>{t("version.title")}</strong>
        {card.badges.map((badge) => (
          <span key={badge} className="tag" data-badge={badge}>
            {t(badge)}
          </span>
        ))}
      </div>
      <dl className="loc-panel__version">
        <dt>{t("version.installed")}</dt>
        <dd data-poe-installed>{card.installed === "none" ? t("version.none") : card.installed === "dash" ? "—" : `${card.installed.version} · ${languageName(card.installed.language)}`}</dd>
        <dt>{t("version.latest")}</dt>
        <dd>{latest ? `${latest.version}${date ? ` · ${t("version.releasedAt", { date })}` : ""}` : t("version.latestNone")}</dd>
      </dl>
      {card.stale ? <p className="muted">{t("version.needsReinstallNote")}</p> : null}
    </div>
  );
}
