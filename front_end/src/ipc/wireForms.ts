// The forms the back end answers with, as its tests record them in
// tests/wire; written by src/test/wireTypes.test.ts (RIDOD_WIRE_UPDATE=1),
// never by hand. A reader typed by them does not compile when it reads a
// key the back end never writes or compares a value of another type.
/* eslint-disable */

export interface WireAnswers {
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
  "delete_localization_record": null;
  "ext_tool_install": string;
  "ext_tool_launch": {
    exitCode?: number;
    kind: "exitedEarly" | "handedOff" | "running" | "spawnFailed";
    osCode?: null | number;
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
  "has_install_backup": boolean;
  "install_drift": number;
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
  "save_localization_record": null;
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
  "aion2_execute_localization": string;
  "aion2_reset_localization": string;
  "aion2_validate_game_path": string;
  "aion2_voice_download": string;
  "aion2_voice_install": string;
  "aion2_voice_restore": string;
  "aion2_voice_space": string;
  "aion2_voice_status": string;
  "delete_localization_record": string;
  "ext_tool_install": {
    code?: null | number;
    drive?: string;
    free?: number;
    kind: "badSignature" | "busy" | "diskFull" | "download" | "hashMismatch" | "installFailed" | "installIncomplete" | "paused" | "unavailable";
    need?: number;
    raw?: string;
  } | string;
  "ext_tool_launch": string;
  "find_localization_record_by_path": string;
  "has_install_backup": string;
  "install_drift": string;
  "localization_notice_rejected": string;
  "lostark_execute_localization": string;
  "lostark_reset_localization": string;
  "lostark_validate_game_path": string;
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
  "save_localization_record": string;
  "tl_execute_localization": string;
  "tl_reset_localization": string;
  "tl_validate_game_path": string;
  "voice_manifest": string;
}

export interface WirePayloads {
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
  "ext-tool-install": {
    done: number;
    id: string;
    stage: string;
    total: number;
  };
  "lostark://progress": {
    bytes_downloaded: number;
    cached?: boolean;
    message: string;
    percentage: number;
    stage: string;
    total_bytes: number;
  };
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
  "tl://progress": {
    bytes_downloaded: number;
    cached?: boolean;
    message: string;
    percentage: number;
    stage: string;
    total_bytes: number;
  };
}

export type WireAnswer<C extends keyof WireAnswers> = WireAnswers[C];
export type WireError<C extends keyof WireErrors> = WireErrors[C];
export type WirePayload<E extends keyof WirePayloads> = WirePayloads[E];
