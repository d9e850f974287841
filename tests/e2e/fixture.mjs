// Names shared by the data writer and the browser tests.
export const TOKENS = {
  media: 'MediaShareTokenAbcdef2',
  secret: 'SecretShareTokenGhjkm3',
  report: 'ReportFileTokenNpqrst4',
  old: 'OldDisabledTokenUvwxy5',
  viewer: 'ViewerCheckTokenZabcd6',
  drop: 'DropBoxUploadTokenEfg7',
  inbox: 'InboxRequestTokenHjkm8',
};

export const ACCOUNTS = {
  admin: { login: 'admin', password: 'Adm1n-e2e-pass' },
  family: { login: 'family', password: 'family-e2e-pass', group: 'famgroup01' },
};
