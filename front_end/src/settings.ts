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
} as const;
