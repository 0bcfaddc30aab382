	v1	a1	v2	a2
8	5	inf	5.5	90
