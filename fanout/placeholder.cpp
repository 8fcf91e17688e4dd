namespace fanout {}
