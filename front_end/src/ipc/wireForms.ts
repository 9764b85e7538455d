// The forms the back end answers with, as its tests record them in
// tests/wire; written by src/test/wireTypes.test.ts (RIDOD_WIRE_UPDATE=1),
// never by hand. A reader typed by them does not compile when it reads a
// key the back end never writes or compares a value of another type.
/* eslint-disable */

export interface WireAnswers {
  "autostart_get": boolean;
  "autostart_set": null;
  "ext_consent_stage_update": null;
  "ext_consent_startup": null | {
    at: string;
    version: string;
    via: string;
  };
  "ext_consent_sync": null;
  "ext_session_write": number;
  "ext_tool_auto_remove_skip": null;
  "ext_tool_icon": null | string;
  "ext_tool_install": string;
  "ext_tool_install_pause": boolean;
  "ext_tool_launch": {
    exitCode?: number;
    kind: "exitedEarly" | "handedOff" | "running" | "spawnFailed";
    osCode?: null | number;
  };
  "ext_tool_remove": {
    steps: Array<{
      detail: null | string;
      skipped: boolean;
      step: string;
      success: boolean;
      warning: boolean;
    }>;
  };
  "ext_tool_write_facts": null;
  "ext_tools_manifest": {
    contract: number;
    features: {
      accountLink: boolean;
      errorReports: boolean;
      feedback: boolean;
    };
    resumeTools: Array<string>;
    seq: number;
    source: string;
    tools: Array<{
      accountLink?: Array<string>;
      contract: {
        max: number;
        min: number;
      };
      description?: Array<string>;
      downloadPage?: string;
      game: string;
      icon?: string;
      id: string;
      install: {
        exe?: string;
        gameMod?: {
          builds: Array<string>;
          name: string;
          runtime: string;
          source: string;
        };
        package?: {
          sha256: string;
          silentArgs: Array<string>;
          size: number;
          url: string;
          version: string;
        };
        purgeOnUninstall?: boolean;
        uninstallKey: string;
      };
      kind: "content" | "runtime";
      latest?: string;
      listed: boolean;
      listedFrom?: string;
      minLanternhall?: string;
      name: string;
      permissions?: Array<string>;
      preview?: string;
      summary: string;
    }>;
  };
  "ext_tools_probe": Array<{
    id: string;
    install: string;
    needsReinstall: boolean;
    version: null | string;
  }>;
  "ext_tools_running": Array<string>;
  "feature_flags": {
    accountLink: boolean;
    errorReports: boolean;
    feedback: boolean;
  };
  "lifecycle_cancel_update": null;
  "lifecycle_prepare_update": {
    kind: "busy" | "ready";
    quitTools?: number;
  };
  "lifecycle_watch": null;
  "network_metered": boolean;
  "quit_app": null;
  "quit_status": {
    busy: boolean;
    runningTools: Array<string>;
    runtimeWorkBusy: boolean;
  };
  "runtime_notice_close": null;
  "runtime_notice_read": null | {
    icon: null | string;
    name: string;
    token: number;
  };
  "runtime_notice_ready": null;
  "runtime_notice_show": null;
  "shell:app_version": string;
  "shell:dialog_open": null | string;
  "shell:event_emit": null;
  "shell:event_emit_to": null;
  "shell:event_listen": number;
  "shell:event_unlisten": null;
  "shell:open": null;
  "shell:relaunch": null;
  "shell:update_check": null | {
    body: string;
    currentVersion: string;
    date: string;
    rawJson: unknown;
    rid: number;
    version: string;
  };
  "shell:update_close": null;
  "shell:update_download": null;
  "shell:update_install": null;
  "shell:window": boolean | null;
  "show_main_window": null;
  "take_open_request": null | {
    from?: string;
    open: string;
    provider?: string;
  };
  "take_rebuilt_records": Array<string>;
}

export interface WireErrors {
  "ext_consent_stage_update": string;
  "ext_session_write": string;
  "ext_tool_auto_remove_skip": string;
  "ext_tool_icon": string;
  "ext_tool_install": {
    code?: null | number;
    drive?: string;
    free?: number;
    kind: "badSignature" | "busy" | "diskFull" | "download" | "hashMismatch" | "installFailed" | "installIncomplete" | "paused" | "unavailable";
    need?: number;
    raw?: string;
  } | string;
  "ext_tool_install_pause": string;
  "ext_tool_launch": string;
  "ext_tool_remove": string;
  "ext_tool_write_facts": string;
  "ext_tools_manifest": string;
  "feature_flags": string;
  "lifecycle_cancel_update": string;
  "lifecycle_prepare_update": string;
  "quit_app": string;
  "runtime_notice_close": string;
  "runtime_notice_read": string;
  "runtime_notice_ready": string;
  "runtime_notice_show": string;
  "shell:event_listen": string;
  "shell:update_check": string;
  "shell:update_download": string;
  "shell:update_install": string;
  "shell:window": string;
}

export interface WirePayloads {
  "app://open-request": {
    from?: string;
    open: string;
    provider?: string;
  };
  "ext-tool-install": {
    done: number;
    id: string;
    stage: string;
    total: number;
  };
  "lifecycle-installers-waiting": {
    tools: Array<string>;
    update: boolean;
  };
  "records-rebuilt": null;
  "ridod://update-download": {
    data?: {
      chunkLength?: number;
      contentLength?: number;
    };
    event: string;
    rid: number;
  };
  "runtime-notice": {
    icon: null | string;
    name: string;
    token: number;
  };
  "tray://quit-requested": null;
}

export type WireAnswer<C extends keyof WireAnswers> = WireAnswers[C];
export type WireError<C extends keyof WireErrors> = WireErrors[C];
export type WirePayload<E extends keyof WirePayloads> = WirePayloads[E];
