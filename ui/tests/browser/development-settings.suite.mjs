export function developmentSettingsSuite() {}
