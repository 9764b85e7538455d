// Outside addresses the front end uses. Each is a build setting so that test
// and staging builds can point elsewhere.

function setting(value: string | undefined, fallback: string): string {
  return value !== undefined && value !== "" ? value : fallback;
}

export const settings = {
  apiBase: setting(import.meta.env.VITE_RIDOD_API_BASE, "https://api.ridod.invalid"),
  supportUrl: setting(import.meta.env.VITE_RIDOD_SUPPORT_URL, "https://ridod.invalid/support"),
  websiteUrl: setting(import.meta.env.VITE_RIDOD_WEBSITE_URL, "https://ridod.invalid/"),
  agreementUrl: setting(import.meta.env.VITE_RIDOD_AGREEMENT_URL, "https://ridod.invalid/agreement"),
  /** The host the players' groups live on, and each game's group address; empty hides a group's entry. */
  communityGroupHost: setting(import.meta.env.VITE_RIDOD_GROUP_HOST, ""),
  communityGroups: {
    pbz: setting(import.meta.env.VITE_RIDOD_GROUP_PBZ, ""),
    aion2: setting(import.meta.env.VITE_RIDOD_GROUP_AION2, ""),
    poe1: setting(import.meta.env.VITE_RIDOD_GROUP_POE1, ""),
    gta6: setting(import.meta.env.VITE_RIDOD_GROUP_GTA6, ""),
  } as Readonly<Record<string, string>>,
  /** The maker's download host and the GTA6 mobile app's address on it; empty hides the entry. */
  downloadHost: setting(import.meta.env.VITE_RIDOD_DOWNLOAD_HOST, ""),
  gta6MobileAppUrl: setting(import.meta.env.VITE_RIDOD_GTA6_MOBILE_URL, ""),
  /** The maker's own web domain: voice-pack downloads come only from it or its subdomains. */
  makerDomain: setting(import.meta.env.VITE_RIDOD_WEB_DOMAIN, "ridod.invalid"),
  /** The community site's tutorial of the Path of Exile 1 Traditional Chinese alternative; empty disables its button. */
  poeCommunityTutorialUrl: setting(import.meta.env.VITE_RIDOD_POE_COMMUNITY_TUTORIAL_URL, ""),
} as const;
