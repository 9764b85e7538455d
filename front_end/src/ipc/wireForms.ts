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
  "aion2_execute_localization": {
    confirmationMode?: string;
    confirmationToken?: string;
    mismatchCount: number;
    reason?: string;
    skippedCount: number;
    status: string;
    writtenCount: number;
  };
  "aion2_reset_localization": {
    kept: number;
    needsRepair: number;
    needsRepairFiles: Array<string>;
    removed: number;
    restored: number;
    stale: number;
  };
  "aion2_validate_game_path": boolean;
  "aion2_voice_download": string;
  "aion2_voice_download_cancel": null;
  "aion2_voice_download_pause": null;
  "aion2_voice_install": boolean;
  "aion2_voice_pending": null | {
    bytes: number;
    total: number;
    version: string;
  };
  "aion2_voice_restore": {
    kept: number;
    needsRepair: number;
    needsRepairFiles: Array<string>;
    removed: number;
    restored: number;
    stale: number;
  };
  "aion2_voice_space": {
    freeCache: number;
    freeGame: number;
    needCache: number;
    needGame: number;
    ok: boolean;
    sameVolume: boolean;
  };
  "aion2_voice_status": {
    drift: boolean;
    foreign: null | string;
    installed: null | {
      bytes: number;
      files: number;
      version: string;
    };
    pakOriginal: null | {
      size: number;
    };
  };
  "auth_set_session": number;
  "auth_take_rotation": null | string;
  "auth_token_keep": null;
  "auth_token_read": null | string;
  "autostart_get": boolean;
  "autostart_set": null;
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
  "block_preview_game": Array<{
    versionId: string;
  }> | {
    canLaunch?: boolean;
    canSignal?: boolean;
    directory?: null | string;
    folderScan?: boolean;
    folders?: Array<{
      confirm: boolean;
      directory: string;
      versionId: string;
    }>;
    installId?: null | string;
    installState?: string;
    lastOperation?: null | {
      error: null;
      kind: "launch";
      operationId: string;
      state: string;
    };
    launchWithoutSavedOptions?: boolean;
    observation?: string;
    operationId?: string;
    rejectedRemembered?: Array<{
      directory: string;
      invalid: boolean;
    }>;
    revision?: number;
    running?: Array<{
      canClose?: boolean;
      canStop: boolean;
      installId: null | string;
      origin: string;
      sessionId: string;
      versionId: string;
    }>;
    selection?: {
      canLaunch: boolean;
      directory: null | string;
      installId: null | string;
      installState: string;
      versionId: string;
    };
    timedOut?: boolean;
    versionId?: string;
    versions?: Array<{
      label: string;
      versionId: string;
    }>;
  } | string;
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
  "block_preview_managed": null | {
    backups?: boolean;
    blockers?: Array<{
      itemIds: Array<string>;
      kind: "base_mismatch" | "disk_full" | "slot_required";
    }>;
    canClear?: boolean;
    conflicts?: never[];
    damaged?: boolean;
    directStorage?: {
      bytes: number;
      files: number;
      limited: boolean;
      skipped: number;
    };
    endedAt?: string;
    exit?: string;
    expiresAt?: string;
    installId?: string;
    installed?: Array<{
      current: boolean;
      itemId: string;
      version: string;
    }>;
    intent?: string;
    issuedAt?: string;
    items?: Array<{
      artifactId?: string;
      builds?: never[];
      dependencies?: never[];
      displayName?: string;
      exclusiveGroups?: never[];
      format?: string;
      id?: string;
      incompatibleBuilds?: never[];
      installPlans?: Array<{
        adapterId: string;
        files: Array<{
          archiveMember: string;
          path: string;
          sha256: string;
          size: number;
        }>;
      }>;
      itemId?: string;
      location?: {
        relativePath?: string;
        root: string;
      };
      purpose?: string;
      redirectHosts?: never[];
      sha256?: string;
      size?: number;
      source?: string;
      sourceArchiveSha256?: null;
      state?: string;
      toggleable?: boolean;
      upstreamLicense?: {
        bundledComponents: never[];
        evidenceUrl: string;
        redistribution: string;
        repackage: null;
        source: string;
      };
      url?: string;
      version?: string;
    }>;
    kind?: "confirm" | "existing";
    launchOperationId?: string;
    operation?: {
      operationId: string;
    };
    operationId?: string;
    otherPipelineDirectory?: boolean;
    planId?: string;
    previousSlot?: {
      expiresAt: string;
      planId: string;
    };
    repairs?: never[];
    revision?: string;
    samples?: string;
    seq?: number;
    shaders?: {
      bytes: number;
      files: number;
      limited: boolean;
      skipped: number;
    };
    slot?: {
      new: {
        folder: string;
        location: string;
      };
      previous: null | {
        folder: string;
        location: string;
      };
    };
    spaceShortfalls?: Array<{
      drive: string;
      missingBytes: number;
    }>;
    startedAt?: string;
    state?: string;
    status?: string;
    summary?: {
      added: Array<{
        displayName: string;
        itemId: string;
        version: string;
      }>;
      backupBytes: number;
      fallbackCopy?: {
        displayName: string;
        id: string;
        location: {
          relativePath: string;
          root: string;
        };
        source: string;
        state: string;
        toggleable: boolean;
      };
      foreignFilesKept: number;
      kept: never[];
      modChanges?: Array<{
        displayName: string;
        from: string;
        id: string;
        to: string;
      }>;
      removed: Array<{
        displayName: string;
        itemId: string;
        version: string;
      }>;
      stagingBytes: number;
      waitsForExit: boolean;
    };
    tasks?: Array<{
      error: null | {
        code: string;
        reason: string;
      };
      installId: string;
      intent: string;
      operationId: string;
      result: {
        changedCount: number;
        keptCount: number;
        restoredCount: number;
        rollback: string;
        unprocessed: Record<string, never>;
      };
      revision: number;
      status: string;
      waitReason: null;
    }>;
    undoable?: boolean;
    view?: {
      blockers: never[];
      conflicts: never[];
      expiresAt: string;
      planId: string;
      state: string;
      summary: {
        added: Array<{
          displayName: string;
          itemId: string;
          version: string;
        }>;
        backupBytes: number;
        fallbackCopy?: {
          displayName: string;
          id: string;
          location: {
            relativePath: string;
            root: string;
          };
          source: string;
          state: string;
          toggleable: boolean;
        };
        foreignFilesKept: number;
        kept: Array<{
          displayName: string;
          itemId: string;
          version: string;
        }>;
        modChanges?: Array<{
          displayName: string;
          from: string;
          id: string;
          to: string;
        }>;
        removed: Array<{
          displayName: string;
          itemId: string;
          version: string;
        }>;
        stagingBytes: number;
        waitsForExit: boolean;
      };
      warnings: Array<{
        itemIds: Array<string>;
        kind: "fallback_copy";
      }>;
    };
    warnings?: Array<{
      itemIds: Array<string>;
      kind: "fallback_copy";
    }>;
  };
  "block_preview_managed_unwatch": null;
  "block_preview_managed_watch": string;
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
  "block_preview_preferences": {
    deleted?: boolean;
    value?: unknown;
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
  "block_preview_tool": {
    changed?: boolean;
    delisted?: boolean;
    hasUpdate?: null;
    install?: string;
    installedVersion?: null | string;
    latestVersion?: null;
    needsReinstall?: boolean;
    outcome?: string;
    progress?: null;
    run?: string;
  };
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
  "delete_localization_record": null;
  "dir_exists": boolean;
  "driver_status": boolean;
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
  "ext_tool_latest": null | string;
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
  "find_localization_record_by_path": null | {
    fontId: number;
    installPath: string;
    installedAt: number;
    languageId: number;
    method?: string;
    platformId: number;
    releaseAt: number;
    serverRegionId: number;
    version: string;
  };
  "game_art": null | string;
  "game_folder_check": {
    available: boolean;
    valid: boolean;
  };
  "game_hero_local": null | string;
  "game_local_facts": {
    lastPlayed: null | number;
    sizeBytes: null | number;
    source: null | string;
  };
  "game_running": boolean;
  "has_install_backup": boolean;
  "hub_asset": null | string;
  "hub_load": {
    data: unknown;
    from: string;
  };
  "install_drift": number;
  "is_exclusive_fullscreen": boolean;
  "launch_game": null;
  "launch_game_lead": null;
  "lifecycle_cancel_update": null;
  "lifecycle_prepare_update": {
    kind: "busy" | "ready";
    quitTools?: number;
  };
  "lifecycle_watch": null;
  "localization_notice_rejected": null;
  "lostark_execute_localization": boolean;
  "lostark_reset_localization": {
    kept: number;
    needsRepair: number;
    needsRepairFiles: Array<string>;
    removed: number;
    restored: number;
    stale: number;
  };
  "lostark_validate_game_path": boolean;
  "measure_install_size": null | number;
  "mods_catalog_image": null | string;
  "mods_catalog_load": string;
  "mods_disable_all": string;
  "mods_dismiss_failure": string;
  "mods_install": string;
  "mods_legacy_pbz_count": null | number;
  "mods_override_unverified": string;
  "mods_remove": string;
  "mods_remove_all": string;
  "mods_set_enabled": string;
  "mods_status": string;
  "mods_update": string;
  "network_metered": boolean;
  "open_install_folder": null;
  "poe2_apply_language_patch": {
    canRestore: boolean;
    clientBuild: string;
    cn: {
      available: boolean;
      confirmationReasons: Array<string>;
      reason: null | string;
    };
    compatibilityConfirmation: {
      packageSourceIndexSha256: string;
      reasons: Array<string>;
    };
    estimatedPeakMemoryBytes: number;
    languageSlotEnabled: boolean;
    localization: {
      chatLanguage: {
        source: null;
        state: string;
        value: null;
        verifiedAt: null;
      };
      installedLanguage: {
        source: null | string;
        state: string;
        value: null | string;
        verifiedAt: null | string;
      };
      language: {
        source: null | string;
        state: string;
        value: null | string;
        verifiedAt: null | string;
      };
      patchVersion?: {
        source: string;
        state: string;
        value: string;
        verifiedAt: string;
      };
    };
    mechanism: string;
    officialRepairRequired: boolean;
    partialPatchVersion: string;
    region: string;
    rollbackVersions: Array<string>;
    skippedFiles: Array<{
      path: string;
      reason: string;
    }>;
    tw: {
      available: boolean;
      reason: string;
    };
  };
  "poe2_cancel_language_download": boolean;
  "poe2_download_language_package": {
    canRestore?: boolean;
    clientBuild?: null;
    cn: {
      available: boolean;
      confirmationReasons?: Array<string>;
      reason: null | string;
    };
    compatibilityConfirmation: null | {
      packageSourceIndexSha256: string;
      reasons: Array<string>;
    };
    languageSlotEnabled?: null;
    localization: {
      chatLanguage: {
        source: null;
        state: string;
        value: null;
        verifiedAt: null;
      };
      installedLanguage: {
        source: null | string;
        state: string;
        value: null | string;
        verifiedAt: null | string;
      };
      language: {
        source: null | string;
        state: string;
        value: null | string;
        verifiedAt: null | string;
      };
      patchVersion?: {
        source: string;
        state: string;
        value: string;
        verifiedAt: string;
      };
    };
    mechanism: string;
    officialRepairRequired: boolean;
    region?: null;
    rollbackVersions: Array<string>;
    skippedFiles: Array<{
      path: string;
      reason: string;
    }>;
    tw: {
      available: boolean;
      reason: null | string;
    };
  };
  "poe2_get_localization_status": {
    canRestore: boolean;
    clientBuild: null | string;
    cn: {
      available: boolean;
      confirmationReasons?: Array<string>;
      reason: null | string;
    };
    compatibilityConfirmation: null | {
      packageSourceIndexSha256: string;
      reasons: Array<string>;
    };
    estimatedPeakMemoryBytes?: number;
    languageSlotEnabled: boolean | null;
    localization: {
      chatLanguage: {
        source: null;
        state: string;
        value: null;
        verifiedAt: null;
      };
      installedLanguage: {
        source: null | string;
        state: string;
        value: null | string;
        verifiedAt: null | string;
      };
      language: {
        source: null | string;
        state: string;
        value: null | string;
        verifiedAt: null | string;
      };
      patchVersion?: {
        source: string;
        state: string;
        value: string;
        verifiedAt: string;
      };
    };
    mechanism: string;
    officialRepairRequired: boolean;
    partialPatchVersion?: string;
    region: string;
    rollbackVersions: Array<string>;
    skippedFiles: Array<{
      path: string;
      reason: string;
    }>;
    tw: {
      available: boolean;
      reason: string;
    };
  };
  "poe2_prepare_language_patch": {
    clientBuild: string;
    confirmationReasons: Array<string>;
    estimatedPeakMemoryBytes: number;
    expiresAt: number;
    language: string;
    languageSlotEnabled: boolean;
    packageClientBuild: string;
    packageSourceIndexSha256: string;
    physicalFiles: Array<{
      path: string;
      sha256: string;
      size: number;
      sourceSha256?: string;
    }>;
    planId: string;
    requiresIrreversibleConfirmation: boolean;
    restoresCurrent: boolean;
    skippedFiles: Array<{
      path: string;
      reason: string;
    }>;
    sourceIndexSha256: string;
    targets: Array<{
      path: string;
      sha256: string;
      size: number;
      sourceSha256?: string;
    }>;
    version: string;
  };
  "poe2_reset_localization": {
    kept: number;
    needsRepair: number;
    needsRepairFiles: never[];
    removed: number;
    restored: number;
    stale: number;
    status: {
      canRestore: boolean;
      clientBuild: string;
      cn: {
        available: boolean;
        reason: string;
      };
      compatibilityConfirmation: null;
      estimatedPeakMemoryBytes: number;
      languageSlotEnabled: null;
      localization: {
        chatLanguage: {
          source: null;
          state: string;
          value: null;
          verifiedAt: null;
        };
        installedLanguage: {
          source: null;
          state: string;
          value: null;
          verifiedAt: null;
        };
        language: {
          source: null;
          state: string;
          value: null;
          verifiedAt: null;
        };
      };
      mechanism: string;
      officialRepairRequired: boolean;
      region: string;
      rollbackVersions: never[];
      skippedFiles: never[];
      tw: {
        available: boolean;
        reason: string;
      };
    };
  };
  "poe_apply_language_patch": {
    cn: {
      available: boolean;
      confirmationReasons?: Array<string>;
      reason: null | string;
    };
    compatibilityConfirmation: null | {
      packageSourceIndexSha256: string;
      reasons: Array<string>;
    };
    localization: {
      chatLanguage: {
        source: null;
        state: string;
        value: null;
        verifiedAt: null;
      };
      installedLanguage: {
        source: string;
        state: string;
        value: string;
        verifiedAt: string;
      };
      language: {
        source: null | string;
        state: string;
        value: null | string;
        verifiedAt: null | string;
      };
      patchVersion: {
        source: string;
        state: string;
        value: string;
        verifiedAt: string;
      };
    };
    mechanism: string;
    officialRepairRequired: boolean;
    rollbackVersions: Array<string>;
    skippedFiles: Array<{
      path: string;
      reason: string;
    }>;
    tw: {
      available: boolean;
      confirmationReasons?: Array<string>;
      reason: null | string;
    };
  };
  "poe_cancel_language_download": boolean;
  "poe_detect_client_type": null | string;
  "poe_download_language_package": {
    cn: {
      available: boolean;
      confirmationReasons?: Array<string>;
      reason: null | string;
    };
    compatibilityConfirmation: null | {
      packageSourceIndexSha256: string;
      reasons: Array<string>;
    };
    localization: {
      chatLanguage: {
        source: null;
        state: string;
        value: null;
        verifiedAt: null;
      };
      installedLanguage: {
        source: null | string;
        state: string;
        value: null | string;
        verifiedAt: null | string;
      };
      language: {
        source: null | string;
        state: string;
        value: null | string;
        verifiedAt: null | string;
      };
      patchVersion?: {
        source: string;
        state: string;
        value: string;
        verifiedAt: string;
      };
    };
    mechanism: string;
    officialRepairRequired: boolean;
    rollbackVersions: Array<string>;
    skippedFiles: Array<{
      path: string;
      reason: string;
    }>;
    tw: {
      available: boolean;
      confirmationReasons?: Array<string>;
      reason: null | string;
    };
  };
  "poe_execute_chinese3": boolean;
  "poe_get_localization_status": {
    cn: {
      available: boolean;
      confirmationReasons?: Array<string>;
      reason: null | string;
    };
    compatibilityConfirmation: null | {
      packageSourceIndexSha256: string;
      reasons: Array<string>;
    };
    localization: {
      chatLanguage: {
        source: null;
        state: string;
        value: null;
        verifiedAt: null;
      };
      installedLanguage: {
        source: null | string;
        state: string;
        value: null | string;
        verifiedAt: null | string;
      };
      language: {
        source: null | string;
        state: string;
        value: null | string;
        verifiedAt: null | string;
      };
      patchVersion?: {
        source: string;
        state: string;
        value: string;
        verifiedAt: string;
      };
    };
    mechanism: string;
    officialRepairRequired: boolean;
    rollbackVersions: Array<string>;
    skippedFiles: Array<{
      path: string;
      reason: string;
    }>;
    tw: {
      available: boolean;
      confirmationReasons?: Array<string>;
      reason: null | string;
    };
  };
  "poe_prepare_language_patch": {
    clientBuild?: string;
    confirmationReasons: Array<string>;
    estimatedPeakMemoryBytes?: number;
    expiresAt: number;
    language: string;
    languageSlotEnabled?: boolean;
    packageClientBuild?: string;
    packageSourceIndexSha256?: string;
    physicalFiles: Array<{
      path: string;
      sha256: string;
      size: number;
      sourceSha256?: string;
    }>;
    planId: string;
    requiresIrreversibleConfirmation: boolean;
    restoresCurrent: boolean;
    skippedFiles: Array<{
      path: string;
      reason: string;
    }>;
    sourceIndexSha256: string;
    targets: Array<{
      path: string;
      sha256: string;
      size: number;
      sourceSha256?: string;
    }>;
    version: string;
  };
  "poe_reset_localization": {
    kept: number;
    needsRepair: number;
    needsRepairFiles: never[];
    removed: number;
    restored: number;
    stale: number;
  };
  "poe_validate_game_path": boolean;
  "quit_app": null;
  "quit_status": {
    busy: boolean;
    runningTools: Array<string>;
    runtimeWorkBusy: boolean;
  };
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
  "runtime_notice_close": null;
  "runtime_notice_read": null | {
    icon: null | string;
    name: string;
    token: number;
  };
  "runtime_notice_ready": null;
  "runtime_notice_show": null;
  "runtime_status": {
    detail: {
      message?: string;
      osCode?: number;
      reason?: string;
    };
    state: string;
  };
  "save_localization_record": null;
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
    installPlace: string;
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
  "tl_execute_localization": boolean;
  "tl_reset_localization": {
    kept: number;
    needsRepair: number;
    needsRepairFiles: Array<string>;
    removed: number;
    restored: number;
    stale: number;
  };
  "tl_validate_game_path": boolean;
  "voice_manifest": {
    pack: null | {
      basePak: {
        chunk: string;
        locale: string;
        sha256: string;
        size: number;
      };
      clients: Array<string>;
      download: {
        sha256: string;
        size: number;
        url: string;
      };
      game: string;
      id: string;
      installed: {
        bytes: number;
        files: number;
      };
      minLanternhall?: string;
      needsUpdate: boolean;
      requires: string;
      version: string;
    };
    source: string;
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
  "aion2_execute_localization": string;
  "aion2_reset_localization": string;
  "aion2_validate_game_path": string;
  "aion2_voice_download": string;
  "aion2_voice_install": string;
  "aion2_voice_restore": string;
  "aion2_voice_space": string;
  "aion2_voice_status": string;
  "auth_set_session": string;
  "auth_token_keep": string;
  "block_host_account": string;
  "block_host_stamp": string;
  "block_preview_download": {
    code: string;
    message: string;
  } | string;
  "block_preview_game": {
    code: string;
    message: string;
    reason?: string;
  };
  "block_preview_hardware": string;
  "block_preview_managed": {
    code: string;
    message: string;
    reason?: string;
  };
  "block_preview_managed_unwatch": {
    code: string;
    message: string;
  };
  "block_preview_managed_watch": {
    code: string;
    message: string;
  };
  "block_preview_open_failed": string;
  "block_preview_permit": string;
  "block_preview_preferences": {
    code: string;
    message: string;
  };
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
  "block_preview_tool": {
    code: string;
    message: string;
  };
  "block_preview_watch_downloads": {
    code: string;
    message: string;
  } | string;
  "cancel_game_folder_scan": string;
  "cloud_save_settings_set": string;
  "delete_localization_record": string;
  "dir_exists": string;
  "ext_consent_stage_update": string;
  "ext_consent_sync": string;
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
  "ext_tool_latest": string;
  "ext_tool_launch": string;
  "ext_tool_remove": string;
  "ext_tool_write_facts": string;
  "ext_tools_manifest": string;
  "feature_flags": string;
  "feedback_list": string;
  "feedback_prepare": string;
  "feedback_send": string;
  "file_exists": string;
  "find_game_installs": string;
  "find_game_leads": string;
  "find_legacy_game_folder": string;
  "find_localization_record_by_path": string;
  "game_folder_check": string;
  "game_local_facts": string;
  "game_running": string;
  "has_install_backup": string;
  "hub_asset": string;
  "hub_load": string;
  "install_drift": string;
  "launch_game": string;
  "launch_game_lead": string;
  "lifecycle_cancel_update": string;
  "lifecycle_prepare_update": string;
  "localization_notice_rejected": string;
  "lostark_execute_localization": string;
  "lostark_reset_localization": string;
  "lostark_validate_game_path": string;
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
  "poe2_apply_language_patch": string;
  "poe2_cancel_language_download": string;
  "poe2_download_language_package": string;
  "poe2_prepare_language_patch": string;
  "poe2_reset_localization": string;
  "poe_apply_language_patch": string;
  "poe_cancel_language_download": string;
  "poe_download_language_package": string;
  "poe_execute_chinese3": string;
  "poe_get_localization_status": string;
  "poe_reset_localization": string;
  "poe_validate_game_path": string;
  "quit_app": string;
  "report_capture": string;
  "reports_settings_get": string;
  "reports_settings_set": string;
  "runtime_check": string;
  "runtime_notice_close": string;
  "runtime_notice_read": string;
  "runtime_notice_ready": string;
  "runtime_notice_show": string;
  "runtime_status": string;
  "save_localization_record": string;
  "shell:event_listen": string;
  "shell:update_check": string;
  "shell:update_download": string;
  "shell:update_install": string;
  "shell:window": string;
  "tl_execute_localization": string;
  "tl_reset_localization": string;
  "tl_validate_game_path": string;
  "voice_manifest": string;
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
  "aion2://progress": {
    bytes_downloaded: number;
    cached?: boolean;
    message: string;
    percentage: number;
    stage: string;
    total_bytes: number;
  };
  "aion2voice://progress": {
    bytes_downloaded: number;
    message: string;
    percentage: number;
    stage: string;
    total_bytes: number;
  };
  "app://open-request": {
    from?: string;
    open: string;
    provider?: string;
  };
  "auth://token-rotation": {
    accountId: number;
    revision: number;
  };
  "block-game-used": string;
  "block-list-updated": null;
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
  "lifecycle-installers-waiting": {
    tools: Array<string>;
    update: boolean;
  };
  "lostark://progress": {
    bytes_downloaded: number;
    cached?: boolean;
    message: string;
    percentage: number;
    stage: string;
    total_bytes: number;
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
  "poe2://localization-download-progress": {
    bytesDownloaded: number;
    cached: boolean;
    installPath: string;
    operationId: string;
    serverRegionId: number;
    totalBytes: number;
  };
  "poe2://localization-progress": {
    chunksDone?: number;
    chunksTotal?: number;
    completed: number;
    current?: number;
    installPath: string;
    operation: string;
    phase: string;
    total: null | number;
  };
  "poe://localization-download-progress": {
    bytesDownloaded: number;
    cached: boolean;
    installPath: string;
    operationId: string;
    serverRegionId: number;
    totalBytes: number;
  };
  "poe://localization-progress": {
    chunksDone?: number;
    chunksTotal?: number;
    completed: number;
    current?: number;
    installPath: string;
    operation: string;
    phase: string;
    total: null | number;
  };
  "poe://progress": {
    bytes_downloaded: number;
    message: string;
    percentage: number;
    stage: string;
    total_bytes: number;
  };
  "records-rebuilt": null;
  "reports-feature-changed": boolean;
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
  "tl://progress": {
    bytes_downloaded: number;
    cached?: boolean;
    message: string;
    percentage: number;
    stage: string;
    total_bytes: number;
  };
  "tray://quit-requested": null;
}

export type WireAnswer<C extends keyof WireAnswers> = WireAnswers[C];
export type WireError<C extends keyof WireErrors> = WireErrors[C];
export type WirePayload<E extends keyof WirePayloads> = WirePayloads[E];
