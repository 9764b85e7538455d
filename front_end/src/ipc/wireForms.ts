// The forms the back end answers with, as its tests record them in
// tests/wire; written by src/test/wireTypes.test.ts (RIDOD_WIRE_UPDATE=1),
// never by hand. A reader typed by them does not compile when it reads a
// key the back end never writes or compares a value of another type.
/* eslint-disable */

export interface WireAnswers {
  "account_link_poe_cancel": {
    accountId: null | number;
    accountName: null | string;
    authRevision: null | number;
    authorization: null | string;
    boundAt: null | string;
    lastError: null | string;
    refreshExpiresAt: null | string;
    retryAt: null | string;
    scope: Array<string>;
    state: string;
  };
  "account_link_poe_connect": {
    accountId: null | number;
    accountName: null | string;
    authRevision: null | number;
    authorization: null | string;
    boundAt: null | string;
    lastError: null | string;
    refreshExpiresAt: null | string;
    retryAt: null | string;
    scope: Array<string>;
    state: string;
  };
  "account_link_poe_reconnect": {
    accountId: null | number;
    accountName: null | string;
    authRevision: null | number;
    authorization: null | string;
    boundAt: null | string;
    lastError: null | string;
    refreshExpiresAt: null | string;
    retryAt: null | string;
    scope: Array<string>;
    state: string;
  };
  "account_link_poe_retry": {
    accountId: null | number;
    accountName: null | string;
    authRevision: null | number;
    authorization: null | string;
    boundAt: null | string;
    lastError: null | string;
    refreshExpiresAt: null | string;
    retryAt: null | string;
    scope: Array<string>;
    state: string;
  };
  "account_link_poe_status": {
    accountId: null | number;
    accountName: null | string;
    authRevision: null | number;
    authorization: null | string;
    boundAt: null | string;
    lastError: null | string;
    refreshExpiresAt: null | string;
    retryAt: null | string;
    scope: Array<string>;
    state: string;
  };
  "account_link_poe_unlink": {
    accountId: null | number;
    accountName: null | string;
    authRevision: null | number;
    authorization: null | string;
    boundAt: null | string;
    lastError: null | string;
    refreshExpiresAt: null | string;
    retryAt: null | string;
    scope: Array<string>;
    state: string;
  };
  "account_link_steam_enabled": boolean;
  "auth_set_session": number;
  "auth_take_rotation": null | string;
  "auth_token_keep": null;
  "auth_token_read": null | string;
  "block_host_account": null;
  "block_host_stamp": {
    account: null | number;
    login: null | number;
    selection: {
      channel: string;
      seq: number;
    };
    synthetic: boolean;
  };
  "block_preview_download": {
    operationId?: string;
    tasks?: Array<{
      artifactId: string;
      doneBytes: number;
      error: null;
      operationId: string;
      revision: number;
      status: string;
      totalBytes: number;
      version: string;
    }>;
  };
  "block_preview_hardware": {
    gpus: Array<{
      dedicatedMemoryBytes: number;
      driverVersion: null | string;
      gpuRef: string;
      kind: null | "discrete";
      model: null | string;
      vendor: string;
    }>;
    memoryBytes: null | number;
    osVersion: null | string;
    status: string;
  };
  "block_preview_open_failed": null;
  "block_preview_permit": {
    eligible?: boolean;
    enabledTaskGroups?: Array<string>;
    entry?: string;
    expiresAt?: string;
    features?: Array<string>;
    game?: string;
    interfaceVersion?: string;
    kind: "allowed" | "available" | "changed" | "disabled" | "expired" | "notOffered" | "unavailable";
    pageSha256?: string;
    permissionGroups?: Array<string>;
    releaseId?: string;
    seq?: number;
    toolIds?: Array<string>;
  };
  "block_preview_save": {
    abandonedRestores?: Array<{
      originalDirectory: string;
      protectionSnapshotId: string;
    }>;
    automaticBackup?: null;
    cloud?: null | {
      differentFiles: null;
      state: string;
    };
    ownerChoices?: Array<{
      choice: string;
      nickname: null | string;
      playedAt: null | number;
    }>;
    ownerScope?: null | string;
    presence?: string;
    reason?: null | string;
    selected?: boolean;
    snapshots?: never[];
  };
  "block_preview_save_unwatch": null;
  "block_preview_save_watch": string;
  "block_preview_savecloud": {
    lastUploadAt: null | string;
    tasks: never[];
    uploadFailure: null | string;
    uploadMessage: null | string;
  };
  "block_preview_savecloud_unwatch": null;
  "block_preview_savecloud_watch": string;
  "block_preview_skip_cloud_check": null;
  "block_preview_watch_downloads": null;
  "cache_usage": {
    art: number;
    packs: number;
  };
  "cancel_game_folder_scan": null;
  "clear_cache": {
    freed: number;
    skipped: number;
  };
  "cloud_save_network_recovered": null;
  "cloud_save_settings_get": null | {
    automaticCloudBackup: boolean;
  };
  "cloud_save_settings_set": {
    automaticCloudBackup: boolean;
  };
  "dir_exists": boolean;
  "ext_tool_install": string;
  "ext_tool_launch": {
    exitCode?: number;
    kind: "exitedEarly" | "handedOff" | "running" | "spawnFailed";
    osCode?: null | number;
  };
  "feedback_list": Array<{
    at: string;
    category: string;
    feedbackId?: string;
    localId: string;
    manifest: {
      files: Array<{
        about: string;
        name: string;
      }>;
      missing: Array<string>;
      schema: number;
      tools: never[];
    };
    status: string;
  }>;
  "feedback_prepare": {
    accountIncluded: boolean;
    files: Array<{
      about: string;
      available: boolean;
      name: string;
    }>;
  };
  "feedback_send": {
    diagnostics?: string;
    feedbackId?: string;
    kind: "queued" | "sent";
    localId: string;
  };
  "file_exists": boolean;
  "find_game_installs": Array<{
    evidence: Array<{
      label: string;
      value: string;
    }>;
    exe?: string;
    label?: string;
    launch?: {
      kind: "url";
      url: string;
    };
    note?: string;
    path: string;
    platformName?: string;
    regionHint?: {
      basis: string;
      key: string;
    };
    source: string;
  }>;
  "find_game_leads": Array<{
    evidence: Array<{
      label: string;
      value: string;
    }>;
    id: string;
    label: string;
    launch?: {
      kind: "url";
      url: string;
    };
    pickFrom?: string;
    reason: string;
    regionHint?: {
      basis: string;
      key: string;
    };
    source: string;
  }>;
  "find_legacy_game_folder": {
    folders: Array<{
      confirm: boolean;
      directory: string;
      versionId: string;
    }>;
    timedOut: boolean;
  };
  "game_art": null | string;
  "game_folder_check": {
    available: boolean;
    valid: boolean;
  };
  "game_local_facts": {
    lastPlayed: null | number;
    sizeBytes: null | number;
    source: null | string;
  };
  "game_running": boolean;
  "hub_asset": null | string;
  "hub_load": {
    data: unknown;
    from: string;
  };
  "is_exclusive_fullscreen": boolean;
  "launch_game": null;
  "launch_game_lead": null;
  "measure_install_size": null | number;
  "mods_catalog_image": null | string;
  "mods_catalog_load": string;
  "mods_disable_all": string;
  "mods_dismiss_failure": string;
  "mods_install": string;
  "mods_override_unverified": string;
  "mods_remove": string;
  "mods_remove_all": string;
  "mods_set_enabled": string;
  "mods_status": string;
  "mods_update": string;
  "open_install_folder": null;
  "report_capture": null;
  "reports_settings_get": {
    available: boolean;
    enabled: boolean;
  };
  "reports_settings_set": {
    available: boolean;
    enabled: boolean;
  };
  "runtime_check": null;
  "runtime_status": {
    detail: {
      message?: string;
      osCode?: number;
      reason?: string;
    };
    state: string;
  };
}

export interface WireErrors {
  "account_link_poe_cancel": {
    code: string;
    httpStatus: null;
    retrySeconds: null;
  };
  "account_link_poe_connect": {
    code: string;
    httpStatus: null;
    retrySeconds: null;
  };
  "account_link_poe_reconnect": {
    code: string;
    httpStatus: null;
    retrySeconds: null;
  };
  "account_link_poe_retry": {
    code: string;
    httpStatus: null;
    retrySeconds: null;
  };
  "account_link_poe_status": {
    code: string;
    httpStatus: null;
    retrySeconds: null;
  };
  "account_link_poe_unlink": {
    code: string;
    httpStatus: null;
    retrySeconds: null;
  };
  "auth_set_session": string;
  "auth_token_keep": string;
  "block_host_account": string;
  "block_host_stamp": string;
  "block_preview_download": {
    code: string;
    message: string;
  } | string;
  "block_preview_hardware": string;
  "block_preview_open_failed": string;
  "block_preview_permit": string;
  "block_preview_save": {
    code: string;
    message: string;
  };
  "block_preview_save_unwatch": string;
  "block_preview_save_watch": {
    code: string;
    message: string;
  };
  "block_preview_savecloud": string;
  "block_preview_savecloud_unwatch": string;
  "block_preview_savecloud_watch": string;
  "block_preview_skip_cloud_check": string;
  "block_preview_watch_downloads": {
    code: string;
    message: string;
  } | string;
  "cancel_game_folder_scan": string;
  "cloud_save_settings_set": string;
  "dir_exists": string;
  "ext_tool_install": {
    code?: null | number;
    drive?: string;
    free?: number;
    kind: "badSignature" | "busy" | "diskFull" | "download" | "hashMismatch" | "installFailed" | "installIncomplete" | "paused" | "unavailable";
    need?: number;
    raw?: string;
  } | string;
  "ext_tool_launch": string;
  "feedback_list": string;
  "feedback_prepare": string;
  "feedback_send": string;
  "file_exists": string;
  "find_game_installs": string;
  "find_game_leads": string;
  "find_legacy_game_folder": string;
  "game_folder_check": string;
  "game_local_facts": string;
  "game_running": string;
  "hub_asset": string;
  "hub_load": string;
  "launch_game": string;
  "launch_game_lead": string;
  "measure_install_size": string;
  "mods_catalog_load": string;
  "mods_disable_all": {
    message: string;
    opId: string;
    osCode: null | number;
    reason: string;
    relatedModIds: Array<string>;
    rollback: string;
  } | string;
  "mods_dismiss_failure": {
    message: string;
    opId: string;
    osCode: null;
    reason: string;
    relatedModIds: never[];
    rollback: string;
  } | string;
  "mods_install": {
    message: string;
    opId: string;
    osCode: null | number;
    reason: string;
    relatedModIds: Array<string>;
    rollback: string;
  } | string;
  "mods_override_unverified": {
    message: string;
    opId: string;
    osCode: null | number;
    reason: string;
    relatedModIds: Array<string>;
    rollback: string;
  } | string;
  "mods_remove": {
    message: string;
    opId: string;
    osCode: null | number;
    reason: string;
    relatedModIds: Array<string>;
    rollback: string;
  } | string;
  "mods_remove_all": {
    message: string;
    opId: string;
    osCode: null | number;
    reason: string;
    relatedModIds: Array<string>;
    rollback: string;
  } | string;
  "mods_set_enabled": {
    message: string;
    opId: string;
    osCode: null | number;
    reason: string;
    relatedModIds: Array<string>;
    rollback: string;
  } | string;
  "mods_status": {
    message: string;
    opId: string;
    osCode: null | number;
    reason: string;
    relatedModIds: Array<string>;
    rollback: string;
  } | string;
  "mods_update": {
    message: string;
    opId: string;
    osCode: null | number;
    reason: string;
    relatedModIds: Array<string>;
    rollback: string;
  } | string;
  "open_install_folder": string;
  "report_capture": string;
  "reports_settings_get": string;
  "reports_settings_set": string;
  "runtime_check": string;
  "runtime_status": string;
}

export interface WirePayloads {
  "account-link://poe-state": {
    accountId: null | number;
    accountName: null | string;
    authRevision: null | number;
    authorization: null | string;
    boundAt: null | string;
    lastError: null | string;
    refreshExpiresAt: null | string;
    retryAt: null | string;
    scope: Array<string>;
    state: string;
  };
  "auth://token-rotation": {
    accountId: number;
    revision: number;
  };
  "block-game-used": string;
  "cloud-save-availability-changed": boolean;
  "cloud-save-launch-check": {
    active: boolean;
    id: string;
  };
  "ext-tool-install": {
    done: number;
    id: string;
    stage: string;
    total: number;
  };
  "feedback-progress": {
    localId: string;
    stage: string;
  };
  "game-files-changed": {
    game: string;
    root: string;
  };
  "game-folder-scan-progress": {
    drive: string;
    scanId: string;
  };
  "game-process": {
    game: string;
    installRoot: string;
    pid: number;
    region: null | string;
    state: string;
  };
  "game-runtime-state": {
    detail: {
      message?: string;
      osCode?: number;
      reason?: string;
    };
    game: string;
    root: string;
    state: string;
  };
  "mods://progress": {
    game: string;
    modId: string;
    opId: string;
    received: number;
    root: string;
    stage: string;
    total: null | number;
  };
  "pbz-restore-launch-wait": boolean;
  "reports-feature-changed": boolean;
}

export type WireAnswer<C extends keyof WireAnswers> = WireAnswers[C];
export type WireError<C extends keyof WireErrors> = WireErrors[C];
export type WirePayload<E extends keyof WirePayloads> = WirePayloads[E];
