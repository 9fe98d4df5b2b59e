'use strict';
// The web layer of `./scripts/run`: what a shop's pages would do through the three plugins.
module.exports = async function demo({ plugins: { Analytics, Links }, command, log }) {
  // The user agreed to analytics collection.
  await Analytics.setCollectionEnabled({ enabled: true });
  await Analytics.setUserId({ userId: 'demo-user-1' });
  await Analytics.setUserProperty({ name: 'favorite_food', value: 'pizza' });
  await Analytics.setScreenName({ screenName: 'Menu', nameOverride: 'MenuView' });

  const items = [
    { item_id: 'sku-1', item_name: 'Margherita', price: 8.5, quantity: 2 },
    { item_id: 'sku-2', item_name: 'Lemonade', price: 3, quantity: 1.0 },
  ];
  await Analytics.logEvent({ name: 'view_item_list', params: { item_list_name: 'menu', items } });
  await Analytics.logEvent({ name: 'add_to_cart', params: { currency: 'EUR', value: 20, items } });
  log('logged view_item_list and add_to_cart with two items');

  const { value: shortLink } = await Links.createDynamicShortLink({
    uri: 'https://shop.example/offer?id=42',
    domainUriPrefix: 'https://app.links.example',
    vorlixAnalytics: { source: 'newsletter', medium: 'email', campaign: 'spring' },
  });
  log(`short link: ${shortLink}`);

  // The link opens the app; the dynamic-links plugin tells the web layer.
  const opened = new Promise((resolve) => {
    Links.addListener('deepLinkOpen', (event) => resolve(event.url));
  });
  command('continueActivity', { url: shortLink });
  log(`deepLinkOpen: ${await opened}`);
  await Analytics.logEvent({ name: 'open_offer', params: { offer_id: '42' } });
};
