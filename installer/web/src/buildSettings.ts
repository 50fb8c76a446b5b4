// Deployment settings of the page, fixed when it is built (VITE_* variables of the build). The defaults name
// the local service stand-in, which serves the privacy page.

const env = import.meta.env as Record<string, string | undefined>;

export const privacyPolicyUrl: string = env.VITE_PRIVACY_POLICY_URL || 'http://localhost:3000/privacy';
export const supportEmail: string = env.VITE_SUPPORT_EMAIL || 'support@localhost';
